// The results and console endings that both manipulator servants give.
// Included by each servant source, so each carries its own file-scope copy.
#ifndef SERVICE_REPLIES_H
#define SERVICE_REPLIES_H

#include <ManipulatorCommonInterface_DataTypes.hh>

#include <climits>
#include <cmath>
#include <iostream>

namespace
{
  const char* const kAccepted = "オペレーションを正常に受け付け";
  const char* const kRefused = "オペレーション拒否";
  const char* const kWrongArgument = "引数が不正";
  const char* const kNotImplemented = "未実装のコマンド";

  inline JARA_ARM::RETURN_ID* RETURN_CODE(CORBA::Long id, const char* text)
  {
    JARA_ARM::RETURN_ID_var result = new JARA_ARM::RETURN_ID;
    result->id = id;
    result->comment = CORBA::string_dup(text);
    return result._retn();
  }

  inline JARA_ARM::RETURN_ID* notImplemented(const char* label)
  {
    std::cout << label << std::endl;
    std::cout << "ERROR : コマンド未実装" << std::endl << std::endl;
    return RETURN_CODE(JARA_ARM::NOT_IMPLEMENTED, kNotImplemented);
  }

  inline JARA_ARM::RETURN_ID* success()
  {
    std::cout << "Success" << std::endl << std::endl;
    return RETURN_CODE(JARA_ARM::OK, kAccepted);
  }

  inline JARA_ARM::RETURN_ID* wrongValue()
  {
    std::cout << "ERROR : Wrong Value" << std::endl << std::endl;
    return RETURN_CODE(JARA_ARM::VALUE_ERR, kWrongArgument);
  }

  // A soft-limit value from the wire fits when it passes its bound and, on
  // the untested side, still fits the 16-bit field once truncated. NaN fails.
  inline bool upperFits(double value, double bound)
  {
    return value <= bound && std::trunc(value) >= SHRT_MIN;
  }

  inline bool lowerFits(double value, double bound)
  {
    return value >= bound && std::trunc(value) <= SHRT_MAX;
  }
}

#endif // SERVICE_REPLIES_H
