// Dialogs from templates (CreateDialog, SetDlgItemText, EnableWindow,
// ShowWindow, scroll bars, list boxes), over the message loop.
//
// A dialog is a window of the message loop whose procedure gets
// WM_INITDIALOG when it is created; its controls are the template's, each
// with a text, an enabled flag, and for scroll bars a range and position,
// for list boxes their lines and horizontal extent. The dialog procedures
// change them on the loop thread; whoever draws the dialogs (the status
// page) reads a copy of the whole state at any time from any thread, and
// turns a click into the WM_COMMAND or WM_VSCROLL the procedure expects.
// The foreground window is remembered, as NT's SetForegroundWindow sets it.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/system/message_loop.h"

namespace platform {

// ShowWindow commands.
constexpr int SW_HIDE = 0;
constexpr int SW_SHOWNORMAL = 1;
constexpr int SW_SHOWMINIMIZED = 2;
constexpr int SW_SHOW = 5;
constexpr int SW_MINIMIZE = 6;
constexpr int SW_RESTORE = 9;

// Scroll codes of WM_VSCROLL (low word of wparam; the high word holds the
// thumb position for SB_THUMBPOSITION and SB_THUMBTRACK; lparam names the
// scroll bar control).
constexpr int SB_LINEUP = 0;
constexpr int SB_LINEDOWN = 1;
constexpr int SB_PAGEUP = 2;
constexpr int SB_PAGEDOWN = 3;
constexpr int SB_THUMBPOSITION = 4;
constexpr int SB_THUMBTRACK = 5;
constexpr int SB_TOP = 6;
constexpr int SB_BOTTOM = 7;
constexpr int SB_ENDSCROLL = 8;

constexpr uintptr_t make_wparam(uint32_t low, uint32_t high) { return (low & 0xFFFF) | ((high & 0xFFFF) << 16); }
constexpr uint32_t low_word(uintptr_t v) { return static_cast<uint32_t>(v & 0xFFFF); }
constexpr uint32_t high_word(uintptr_t v) { return static_cast<uint32_t>((v >> 16) & 0xFFFF); }

enum class ControlKind { label, value, button, scroll_bar, list_box, group };

struct ControlTemplate {
  int id;  // -1: a label without an identifier
  ControlKind kind;
  std::string text;
};

struct DialogTemplate {
  std::string name;     // "info", "exports", "files"
  std::string caption;  // the dialog's title
  std::vector<ControlTemplate> controls;
};

struct ControlState {
  int id = -1;
  ControlKind kind = ControlKind::label;
  std::string text;
  bool enabled = true;
  int scroll_min = 0, scroll_max = 100, scroll_pos = 0;
  std::vector<std::string> lines;
  int horizontal_extent = 0;
};

struct DialogState {
  HWND hwnd = 0;
  HWND owner = 0;
  std::string template_name;
  std::string caption;
  bool visible = false;
  bool minimised = false;
  bool enabled = true;
  std::vector<ControlState> controls;  // in template order
};

class Dialogs {
 public:
  explicit Dialogs(MessageLoop& loop) : loop_(loop) {}
  Dialogs(const Dialogs&) = delete;
  Dialogs& operator=(const Dialogs&) = delete;

  // CreateDialogParam: a hidden dialog with the template's controls and the
  // procedure `proc`, owned by `owner`; sends it WM_INITDIALOG (on the
  // calling thread, which should be the loop thread). 0 on failure.
  HWND create_dialog(const DialogTemplate& t, WindowProc proc, HWND owner);
  // DestroyWindow for a dialog: WM_DESTROY, then its state is forgotten.
  void destroy_dialog(HWND hwnd);
  bool is_dialog(HWND hwnd) const;

  // SetDlgItemText / GetDlgItemText; false or "" for an unknown control.
  bool set_item_text(HWND hwnd, int id, const std::string& text);
  std::string item_text(HWND hwnd, int id) const;
  // EnableWindow on a control, or on the dialog itself.
  void enable_item(HWND hwnd, int id, bool enabled);
  bool item_enabled(HWND hwnd, int id) const;
  void enable_window(HWND hwnd, bool enabled);
  bool window_enabled(HWND hwnd) const;
  // ShowWindow with the SW_ commands above; IsWindowVisible, IsIconic.
  void show_window(HWND hwnd, int command);
  bool is_visible(HWND hwnd) const;
  bool is_iconic(HWND hwnd) const;
  // SetForegroundWindow / GetForegroundWindow (BringWindowToTop also sets
  // the foreground here: there is one desktop and no z-order beyond it).
  void set_foreground(HWND hwnd);
  HWND foreground() const;

  // SetScrollRange, SetScrollPos, GetScrollPos (the position is clamped to
  // the range).
  void set_scroll_range(HWND hwnd, int id, int min, int max);
  void set_scroll_pos(HWND hwnd, int id, int pos);
  int scroll_pos(HWND hwnd, int id) const;

  // LB_RESETCONTENT, LB_ADDSTRING, LB_SETHORIZONTALEXTENT.
  void list_reset(HWND hwnd, int id);
  void list_add(HWND hwnd, int id, const std::string& line);
  void list_set_extent(HWND hwnd, int id, int pixels);
  std::vector<std::string> list_lines(HWND hwnd, int id) const;

  // A copy of one dialog's state; false when there is no such dialog.
  bool state(HWND hwnd, DialogState* out) const;
  // Copies of every dialog, in the order they were created.
  std::vector<DialogState> all() const;

  // The width of a text in the dialogs' font (GetTextExtentPoint,
  // GetTabbedTextExtent): a fixed 7 pixels a character, tabs at stops of 8
  // characters.
  static int text_width(const std::string& text);

 private:
  ControlState* find(HWND hwnd, int id);
  const ControlState* find(HWND hwnd, int id) const;

  MessageLoop& loop_;
  mutable std::mutex mu_;
  std::map<HWND, DialogState> dialogs_;
  HWND foreground_ = 0;
};

}  // namespace platform
