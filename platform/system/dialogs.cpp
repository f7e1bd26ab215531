/*
 * Keeps the state of each dialog in a map keyed by the handle of its message loop window. Creation
 * registers the window, fills in the state and then lets the procedure initialise it; destruction
 * runs in the reverse order. The other members take mu_, look up the dialog or control, and change
 * or copy it, with unknown handles giving a neutral result. The lock is never held across a call
 * into the loop, because window procedures may call back into this object.
 */
#include "platform/system/dialogs.h"

#include <algorithm>

namespace platform {

HWND Dialogs::create_dialog(const DialogTemplate& t, WindowProc proc, HWND owner) {
  // The window comes first because its handle is the key of the state.
  HWND h = loop_.create_window(std::move(proc));
  if (!h) return 0;
  {
    // This scope must end before WM_INITDIALOG is sent: a procedure that sets an item's text takes
    // the same non-recursive mutex and would deadlock.
    std::lock_guard<std::mutex> g(mu_);
    DialogState& d = dialogs_[h];
    d.hwnd = h;
    d.owner = owner;
    d.template_name = t.name;
    d.caption = t.caption;
    for (const ControlTemplate& c : t.controls) {
      ControlState s;
      s.id = c.id;
      s.kind = c.kind;
      s.text = c.text;
      d.controls.push_back(std::move(s));
    }
  }
  // All controls are in place by now, so the procedure can fill them in.
  loop_.send_message(h, WM_INITDIALOG);
  return h;
}

void Dialogs::destroy_dialog(HWND hwnd) {
  // Runs the procedure with WM_DESTROY while the state still exists, so it can still read its
  // controls. The lock is taken only afterwards.
  loop_.destroy_window(hwnd);
  std::lock_guard<std::mutex> g(mu_);
  dialogs_.erase(hwnd);
  // Keeps foreground() from returning the handle of a destroyed dialog.
  if (foreground_ == hwnd) foreground_ = 0;
}

bool Dialogs::is_dialog(HWND hwnd) const {
  std::lock_guard<std::mutex> g(mu_);
  return dialogs_.count(hwnd) != 0;
}

// The caller must hold mu_ and may use the pointer only while holding it, since it points into the
// map. Where ids repeat, the first control in template order wins. Negative ids never match, so
// labels with id -1 can't be reached this way.
ControlState* Dialogs::find(HWND hwnd, int id) {
  auto it = dialogs_.find(hwnd);
  if (it == dialogs_.end()) return nullptr;
  for (ControlState& c : it->second.controls)
    if (c.id == id && id >= 0) return &c;
  return nullptr;
}

// The cast lets both overloads share one search, which changes nothing.
const ControlState* Dialogs::find(HWND hwnd, int id) const { return const_cast<Dialogs*>(this)->find(hwnd, id); }

bool Dialogs::set_item_text(HWND hwnd, int id, const std::string& text) {
  std::lock_guard<std::mutex> g(mu_);
  ControlState* c = find(hwnd, id);
  if (!c) return false;
  c->text = text;
  return true;
}

std::string Dialogs::item_text(HWND hwnd, int id) const {
  std::lock_guard<std::mutex> g(mu_);
  const ControlState* c = find(hwnd, id);
  return c ? c->text : std::string();
}

void Dialogs::enable_item(HWND hwnd, int id, bool enabled) {
  std::lock_guard<std::mutex> g(mu_);
  if (ControlState* c = find(hwnd, id)) c->enabled = enabled;
}

bool Dialogs::item_enabled(HWND hwnd, int id) const {
  std::lock_guard<std::mutex> g(mu_);
  const ControlState* c = find(hwnd, id);
  return c && c->enabled;
}

void Dialogs::enable_window(HWND hwnd, bool enabled) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = dialogs_.find(hwnd);
  if (it != dialogs_.end()) it->second.enabled = enabled;
}

bool Dialogs::window_enabled(HWND hwnd) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = dialogs_.find(hwnd);
  return it != dialogs_.end() && it->second.enabled;
}

void Dialogs::show_window(HWND hwnd, int command) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = dialogs_.find(hwnd);
  if (it == dialogs_.end()) return;
  DialogState& d = it->second;
  switch (command) {
    case SW_HIDE: d.visible = false; break;
    // A minimised dialog still counts as visible, so is_visible and is_iconic are both true for
    // it.
    case SW_SHOWMINIMIZED:
    case SW_MINIMIZE:
      d.visible = true;
      d.minimised = true;
      break;
    // Leaves the minimised flag alone, as SW_HIDE does: a dialog minimised, hidden and shown again
    // with SW_SHOW is still minimised.
    case SW_SHOW: d.visible = true; break;
    default:  // SW_SHOWNORMAL, SW_RESTORE and the rest show it restored
      d.visible = true;
      d.minimised = false;
      break;
  }
}

bool Dialogs::is_visible(HWND hwnd) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = dialogs_.find(hwnd);
  return it != dialogs_.end() && it->second.visible;
}

bool Dialogs::is_iconic(HWND hwnd) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = dialogs_.find(hwnd);
  return it != dialogs_.end() && it->second.minimised;
}

void Dialogs::set_foreground(HWND hwnd) {
  std::lock_guard<std::mutex> g(mu_);
  // The handle is stored unchecked, so it need not belong to a dialog.
  foreground_ = hwnd;
}

HWND Dialogs::foreground() const {
  std::lock_guard<std::mutex> g(mu_);
  return foreground_;
}

void Dialogs::set_scroll_range(HWND hwnd, int id, int min, int max) {
  std::lock_guard<std::mutex> g(mu_);
  if (ControlState* c = find(hwnd, id)) {
    c->scroll_min = min;
    // std::clamp needs low <= high, so a reversed range collapses to its minimum: (10, 5) becomes
    // 10..10 and a position of 50 moves to 10.
    c->scroll_max = std::max(min, max);
    c->scroll_pos = std::clamp(c->scroll_pos, c->scroll_min, c->scroll_max);
  }
}

void Dialogs::set_scroll_pos(HWND hwnd, int id, int pos) {
  std::lock_guard<std::mutex> g(mu_);
  // Until set_scroll_range is called the range is 0..100, so 150 is stored as 100.
  if (ControlState* c = find(hwnd, id)) c->scroll_pos = std::clamp(pos, c->scroll_min, c->scroll_max);
}

int Dialogs::scroll_pos(HWND hwnd, int id) const {
  std::lock_guard<std::mutex> g(mu_);
  const ControlState* c = find(hwnd, id);
  return c ? c->scroll_pos : 0;
}

void Dialogs::list_reset(HWND hwnd, int id) {
  std::lock_guard<std::mutex> g(mu_);
  if (ControlState* c = find(hwnd, id)) {
    c->lines.clear();
    // The extent belongs to the old lines, so it goes with them.
    c->horizontal_extent = 0;
  }
}

void Dialogs::list_add(HWND hwnd, int id, const std::string& line) {
  std::lock_guard<std::mutex> g(mu_);
  if (ControlState* c = find(hwnd, id)) c->lines.push_back(line);
}

void Dialogs::list_set_extent(HWND hwnd, int id, int pixels) {
  std::lock_guard<std::mutex> g(mu_);
  if (ControlState* c = find(hwnd, id)) c->horizontal_extent = pixels;
}

std::vector<std::string> Dialogs::list_lines(HWND hwnd, int id) const {
  std::lock_guard<std::mutex> g(mu_);
  const ControlState* c = find(hwnd, id);
  return c ? c->lines : std::vector<std::string>();
}

// Copies everything under one lock, so the caller gets a consistent snapshot that later changes
// don't touch. *out is unchanged on false.
bool Dialogs::state(HWND hwnd, DialogState* out) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = dialogs_.find(hwnd);
  if (it == dialogs_.end()) return false;
  *out = it->second;
  return true;
}

std::vector<DialogState> Dialogs::all() const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<DialogState> out;
  // The map is ordered by handle, and the loop hands out rising handles, which gives creation
  // order.
  for (const auto& [h, d] : dialogs_) out.push_back(d);
  return out;
}

int Dialogs::text_width(const std::string& text) {
  int columns = 0;
  // A tab moves to the next multiple of 8, even from a stop itself (8 goes to 16). "ab\tc" runs 2,
  // 8, 9 columns, so 63 pixels.
  for (char c : text) columns = c == '\t' ? (columns / 8 + 1) * 8 : columns + 1;
  return columns * 7;
}

}  // namespace platform
