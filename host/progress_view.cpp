#include "host/progress_view.h"

#include <utility>

namespace {
constexpr int kBarWidth = 30;
}

std::string HostProgressText(const std::string& what, int value, bool terminal) {
  char line[160];
  if (value < 0) {
    snprintf(line, sizeof line, "%s%s: failed (%d)\n", terminal ? "\r" : "", what.c_str(), value);
    return line;
  }
  const int pct = value > 100 ? 100 : value;
  if (!terminal) {
    snprintf(line, sizeof line, "%s: %d%%\n", what.c_str(), pct);
    return line;
  }
  char bar[kBarWidth + 1];
  const int filled = pct * kBarWidth / 100;
  for (int i = 0; i < kBarWidth; ++i) bar[i] = i < filled ? '#' : '-';
  bar[kBarWidth] = '\0';
  snprintf(line, sizeof line, "\r%s [%s] %3d%%%s", what.c_str(), bar, pct, pct == 100 ? "\n" : "");
  return line;
}

void CProgressView::Show(int value) {
  if (m_shown && value == m_last) return;
  const std::string text = HostProgressText(m_what, value, m_terminal);
  fputs(text.c_str(), m_out);
  fflush(m_out);
  m_shown = true;
  m_last = value;
  m_open = m_terminal && !text.empty() && text.back() != '\n';
}

void CProgressView::End() {
  if (m_open) fputs("\n", m_out);
  m_open = false;
  fflush(m_out);
}
