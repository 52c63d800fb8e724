// A file a test writes under gtest's temporary directory, removed when the
// test ends, also when an assertion ends it early.
#ifndef TESTS_SUPPORT_SCRATCHFILE_H
#define TESTS_SUPPORT_SCRATCHFILE_H

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace testsupport
{
  class ScratchFile
  {
  public:
    // Names the file only; with text, writes it too.
    explicit ScratchFile(const std::string& name) : path_(testing::TempDir() + name) {}
    ScratchFile(const std::string& name, const std::string& text) : ScratchFile(name)
    {
      std::ofstream(path_) << text;
    }
    ~ScratchFile() { std::remove(path_.c_str()); }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    const std::string& path() const { return path_; }

  private:
    std::string path_;
  };
} // namespace testsupport

#endif // TESTS_SUPPORT_SCRATCHFILE_H
