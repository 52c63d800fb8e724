// Collects everything written to std::cout while installed, with each
// finished line turned into a Line by the caller's note function (which can
// record what else had happened by the time the line was printed).
#ifndef CONSOLE_TAP_H
#define CONSOLE_TAP_H

#include <functional>
#include <iostream>
#include <mutex>
#include <streambuf>
#include <string>
#include <vector>

namespace testsupport
{
  template <class Line>
  class ConsoleTap : public std::streambuf
  {
  public:
    explicit ConsoleTap(std::function<Line(const std::string&)> note)
      : note_(note), saved_(std::cout.rdbuf(this))
    {
    }
    ~ConsoleTap() { std::cout.rdbuf(saved_); }

    std::string text()
    {
      std::lock_guard<std::mutex> lock(mutex_);
      return text_;
    }

    std::vector<Line> lines()
    {
      std::lock_guard<std::mutex> lock(mutex_);
      return lines_;
    }

    // Text and lines taken together, so that they agree.
    void into(std::string& text, std::vector<Line>& lines)
    {
      std::lock_guard<std::mutex> lock(mutex_);
      text = text_;
      lines = lines_;
    }

  protected:
    int_type overflow(int_type c) override
    {
      if (traits_type::eq_int_type(c, traits_type::eof()))
      {
        return traits_type::not_eof(c);
      }
      std::lock_guard<std::mutex> lock(mutex_);
      text_.push_back(traits_type::to_char_type(c));
      if (c == '\n')
      {
        lines_.push_back(note_(pending_));
        pending_.clear();
      }
      else
      {
        pending_.push_back(traits_type::to_char_type(c));
      }
      return c;
    }

  private:
    std::function<Line(const std::string&)> note_;
    std::streambuf* saved_;
    std::mutex mutex_;
    std::string text_;
    std::string pending_;
    std::vector<Line> lines_;
  };
} // namespace testsupport

#endif // CONSOLE_TAP_H
