/*
 * Keeps one optional event-queue sender for the whole process; setting it, copying it out and
 * posting through it take the same mutex, so a post never meets a half-replaced slot.
 */
#include "engine/src/native/link.h"

#include <mutex>

namespace marbulon::engine::native {

namespace {
std::mutex g_slot_mu;
std::optional<UiSender> g_slot;
}  // namespace

void set_ui_sender(UiSender s) {
  std::lock_guard<std::mutex> lock(g_slot_mu);
  g_slot = std::move(s);
}

std::optional<UiSender> ui_sender() {
  std::lock_guard<std::mutex> lock(g_slot_mu);
  return g_slot;
}

void post_text_to_ui(std::string text) {
  std::lock_guard<std::mutex> lock(g_slot_mu);
  if (!g_slot || !g_slot->attached()) return;
  UiOut item = ui::Text{std::move(text)};
  g_slot->send(item);
}

}  // namespace marbulon::engine::native
