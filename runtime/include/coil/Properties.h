// Key/value properties with dotted keys, as component profiles and the
// manager's configuration use them.
#ifndef COIL_PROPERTIES_H
#define COIL_PROPERTIES_H

#include <climits>
#include <map>
#include <string>
#include <vector>

namespace coil
{
  class Properties
  {
  public:
    Properties();
    explicit Properties(const std::map<std::string, std::string>& defaults);
    // Pairs key, value, ... up to an empty string or num entries.
    Properties(const char* defaults[], long num = LONG_MAX);
    Properties(const Properties& other);
    Properties& operator=(const Properties& other);
    virtual ~Properties();

    // The value, else the key's default, else an empty string.
    const std::string& getProperty(const std::string& key) const;
    const std::string& getProperty(const std::string& key, const std::string& def) const;
    const std::string& getDefault(const std::string& key) const;
    // Both return the previous value.
    std::string setProperty(const std::string& key, const std::string& value);
    std::string setDefault(const std::string& key, const std::string& value);
    void setDefaults(const char* defaults[], long num = LONG_MAX);

    std::string& operator[](const std::string& key);
    const std::string& operator[](const std::string& key) const;

    // Keys that have a value or a default, sorted.
    std::vector<std::string> propertyNames() const;
    int size() const;
    // Erases the key and every key under it ("a" erases "a" and "a.b").
    void removeNode(const std::string& key);

  private:
    std::map<std::string, std::string> values_;
    std::map<std::string, std::string> defaults_;
  };
} // namespace coil

#endif // COIL_PROPERTIES_H
