/*
 * Keeps string settings in two maps, one of set values and one of defaults, and looks a key up in
 * the values first. Setting a value hides the default without changing it. Names, size and removal
 * cover both maps, so a key counts as present even if it has only a default.
 */
#include <coil/Properties.h>

namespace coil
{
  namespace
  {
    const std::string kEmpty;
  }

  Properties::Properties() {}

  Properties::Properties(const std::map<std::string, std::string>& defaults) : defaults_(defaults) {}

  Properties::Properties(const char* defaults[], long num) { setDefaults(defaults, num); }

  Properties::Properties(const Properties& other) = default;
  Properties& Properties::operator=(const Properties& other) = default;
  Properties::~Properties() {}

  void Properties::setDefaults(const char* defaults[], long num)
  {
    // Pairs up to the terminating empty string; num counts entries, not pairs.
    for (long i = 0; i + 1 < num && defaults[i] != nullptr && defaults[i][0] != '\0'; i += 2)
    {
      if (defaults[i + 1] == nullptr)
        break;
      defaults_[defaults[i]] = defaults[i + 1];
    }
  }

  const std::string& Properties::getProperty(const std::string& key) const
  {
    auto v = values_.find(key);
    if (v != values_.end())
      return v->second;
    return getDefault(key);
  }

  // def is used only when neither map has the key; a default that is an empty string still wins
  // over it. The result may refer to def itself, so a temporary passed there must not be outlived.
  const std::string& Properties::getProperty(const std::string& key, const std::string& def) const
  {
    auto v = values_.find(key);
    if (v != values_.end())
      return v->second;
    auto d = defaults_.find(key);
    if (d != defaults_.end())
      return d->second;
    return def;
  }

  const std::string& Properties::getDefault(const std::string& key) const
  {
    auto d = defaults_.find(key);
    return d != defaults_.end() ? d->second : kEmpty;
  }

  std::string Properties::setProperty(const std::string& key, const std::string& value)
  {
    // A copy, because the assignment below could change the string that getProperty() refers to.
    std::string old = getProperty(key);
    values_[key] = value;
    return old;
  }

  std::string Properties::setDefault(const std::string& key, const std::string& value)
  {
    std::string old = getDefault(key);
    defaults_[key] = value;
    return old;
  }

  std::string& Properties::operator[](const std::string& key)
  {
    auto v = values_.find(key);
    if (v != values_.end())
      return v->second;
    // Reading through this overload also stores: the default, or an empty string, is copied into
    // values_, and later setDefault() calls no longer show for this key.
    return values_[key] = getDefault(key);
  }

  const std::string& Properties::operator[](const std::string& key) const { return getProperty(key); }

  std::vector<std::string> Properties::propertyNames() const
  {
    // The map merges keys found in both and yields them sorted.
    std::map<std::string, bool> names;
    for (const auto& kv : defaults_)
      names[kv.first] = true;
    for (const auto& kv : values_)
      names[kv.first] = true;
    std::vector<std::string> out;
    for (const auto& kv : names)
      out.push_back(kv.first);
    return out;
  }

  int Properties::size() const { return static_cast<int>(propertyNames().size()); }

  void Properties::removeNode(const std::string& key)
  {
    for (auto* m : {&values_, &defaults_})
    {
      for (auto it = m->begin(); it != m->end();)
      {
        // The added dot limits the match to whole nodes: "a" removes "a" and "a.b" but keeps "ab".
        if (it->first == key || it->first.compare(0, key.size() + 1, key + ".") == 0)
          it = m->erase(it);
        else
          ++it;
      }
    }
  }
} // namespace coil
