#include "internal/dsp/plugins.h"

#include <mutex>
#include <shared_mutex>

namespace marbulon::dsp::host {

namespace {

struct Installed {
  std::shared_mutex mu;
  std::string folder;
  std::vector<PluginPtr> list;
};

Installed& installed() {
  static Installed* s = new Installed();  // lives for the process
  return *s;
}

}  // namespace

std::string PluginDir() {
  auto& s = installed();
  std::shared_lock lock(s.mu);
  return s.folder;
}

std::vector<PluginPtr> Plugins() {
  auto& s = installed();
  std::shared_lock lock(s.mu);
  return s.list;
}

PluginPtr pluginByName(std::string_view name) {
  auto& s = installed();
  std::shared_lock lock(s.mu);
  for (const auto& p : s.list)
    if (p->Name == name) return p;
  return nullptr;
}

std::shared_ptr<const std::vector<uint8_t>> PluginWasm(std::string_view name) {
  PluginPtr p = pluginByName(name);
  if (!p || !p->accepted()) return nullptr;
  return p->wasm;
}

std::vector<Kind> pluginKinds() {
  auto& s = installed();
  std::shared_lock lock(s.mu);
  std::vector<Kind> out;
  for (const auto& p : s.list)
    if (p->accepted()) out.insert(out.end(), p->Kinds.begin(), p->Kinds.end());
  return out;
}

void installPluginsForTest(std::vector<PluginPtr> list, std::string folder) {
  auto& s = installed();
  std::unique_lock lock(s.mu);
  s.list = std::move(list);
  s.folder = std::move(folder);
}

}  // namespace marbulon::dsp::host
