// Progress of a long job on the host's output: a bar redrawn in place on a
// terminal, a plain line per step otherwise (a log or a pipe).
#pragma once

#include <cstdio>
#include <string>

// The text for one value: 0..100 a percentage (larger values show 100), a
// negative value a failure. The terminal form starts with '\r' and ends
// without a line end (the final value, 100 or a failure, ends the line);
// the plain form is one line.
std::string HostProgressText(const std::string& what, int value, bool terminal);

class CProgressView {
 public:
  CProgressView(FILE* out, std::string what, bool terminal)
      : m_out(out), m_what(std::move(what)), m_terminal(terminal) {}
  // Shows the value when it differs from the last one shown.
  void Show(int value);
  // Ends an unfinished bar's line.
  void End();

 private:
  FILE* m_out;
  std::string m_what;
  bool m_terminal;
  bool m_shown = false;
  bool m_open = false;  // a bar line without its line end
  int m_last = 0;
};
