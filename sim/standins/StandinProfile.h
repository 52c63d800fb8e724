// Component profile of a stand-in: its type, description and configuration
// entries around the entries all stand-ins share.
#ifndef STANDIN_PROFILE_H
#define STANDIN_PROFILE_H

#include <initializer_list>
#include <vector>

namespace standin
{
  // Key and value pairs ending in "", as the factory's registration takes
  // them; conf holds the stand-in's own "conf." pairs.
  inline std::vector<const char*> profile(const char* type, const char* description,
                                          std::initializer_list<const char*> conf = {})
  {
    std::vector<const char*> entries = {
      "implementation_id", type,
      "type_name",         type,
      "description",       description,
      "version",           "1.0.0",
      "vendor",            "pick_and_place fixtures",
      "category",          "Category",
      "activity_type",     "PERIODIC",
      "kind",              "DataFlowComponent",
      "max_instance",      "1",
      "language",          "C++",
      "lang_type",         "compile",
    };
    entries.insert(entries.end(), conf);
    entries.push_back("");
    return entries;
  }
} // namespace standin

#endif // STANDIN_PROFILE_H
