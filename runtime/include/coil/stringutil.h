// Conversions from configuration text.
#ifndef COIL_STRINGUTIL_H
#define COIL_STRINGUTIL_H

#include <cctype>
#include <cstring>
#include <sstream>
#include <string>
#include <type_traits>

namespace coil
{
  // The whole text (surrounding blanks aside) must convert; otherwise false
  // and val is left as it was.
  template <typename To>
  bool stringTo(To& val, const char* str)
  {
    if (str == 0)
      return false;
    std::istringstream in(str);
    To parsed;
    if (!(in >> parsed))
      return false;
    in >> std::ws;
    if (!in.eof())
      return false;
    // A stream reads "-1" into an unsigned type by wrapping it around.
    if (std::is_unsigned<To>::value && std::strchr(str, '-') != 0)
      return false;
    val = parsed;
    return true;
  }

  template <>
  inline bool stringTo<std::string>(std::string& val, const char* str)
  {
    if (str == 0)
      return false;
    val = str;
    return true;
  }

  template <>
  inline bool stringTo<bool>(bool& val, const char* str)
  {
    if (str == 0)
      return false;
    std::string text;
    for (const char* p = str; *p; ++p)
      if (!std::isspace(static_cast<unsigned char>(*p)))
        text += static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    if (text == "true" || text == "1" || text == "yes" || text == "on")
      val = true;
    else if (text == "false" || text == "0" || text == "no" || text == "off")
      val = false;
    else
      return false;
    return true;
  }
} // namespace coil

#endif // COIL_STRINGUTIL_H
