/*
 * Answers requests for the device catalogue and the plug-ins from what the dsp host holds, and has
 * that host load its plug-in folder at start-up or on a rescan. Listings are copied into local
 * records whose field tables give the JSON names. No list is kept here: each handler asks the host
 * again, so the reply to a rescan shows the plug-ins as they then stand.
 */
#include "internal/server/devices.h"

#include "internal/dsp/catalog.h"
#include "internal/dsp/plugins.h"
#include "internal/server/server.h"

namespace marbulon::server {

namespace {

namespace host = dsp::host;

struct pluginItem {
  std::string name;
  std::string file;
  int64_t size = 0;
  std::vector<std::string> devices;
  std::string error;
};

struct pluginInfo {
  std::string dir;
  std::vector<pluginItem> plugins;
};

// The table is built on the first call and shared by later ones. A plug-in without an error has no
// "error" key at all, and one without devices no "devices" key.
const base::json::Record<pluginItem>& JsonRecord(const pluginItem*) {
  static const base::json::Record<pluginItem> r("server.pluginItem", {
      base::json::F<&pluginItem::name>("name"),
      base::json::F<&pluginItem::file>("file"),
      base::json::F<&pluginItem::size>("size"),
      base::json::F<&pluginItem::devices>("devices", base::json::OmitEmpty),
      base::json::F<&pluginItem::error>("error", base::json::OmitEmpty),
  });
  return r;
}

const base::json::Record<pluginInfo>& JsonRecord(const pluginInfo*) {
  static const base::json::Record<pluginInfo> r("server.pluginInfo", {
      base::json::F<&pluginInfo::dir>("dir"),
      base::json::F<&pluginInfo::plugins>("plugins"),
  });
  return r;
}

pluginInfo info(const std::vector<host::PluginPtr>& list, std::string dir) {
  pluginInfo out{std::move(dir), {}};
  for (const auto& p : list) {
    pluginItem it{p->Name, p->File, p->Size, {}, p->Error};
    for (const auto& k : p->Kinds) it.devices.push_back(k.Name);
    out.plugins.push_back(std::move(it));
  }
  return out;
}

void notFound(Response& res) {
  res.status = 404;
  res.header.Set("Content-Type", "text/plain; charset=utf-8");
  res.body = "404 page not found\n";
}

}  // namespace

void deviceRoutes(Router& r) {
  r.Handle("GET /api/devices", [](Request&, Response& res) { writeJSON(res, 200, host::Kinds()); });
  r.Handle("GET /api/plugins", [](Request&, Response& res) {
    writeJSON(res, 200, info(host::Plugins(), host::PluginDir()));
  });
  r.Handle("POST /api/plugins/rescan", [](Request&, Response& res) {
    std::string dir = host::PluginDir();
    // Without a folder there is nothing to load and the reply is just the current list. A failed
    // load ends in an error reply instead.
    if (!dir.empty()) {
      auto list = host::LoadPlugins(dir);
      if (!list) return writeErr(res, list.error());
    }
    writeJSON(res, 200, info(host::Plugins(), host::PluginDir()));
  });
  // Only bytes held for an accepted plug-in are served; the request names
  // a plug-in, never a path.
  r.Handle("GET /plugins/{file}", [](Request& q, Response& res) {
    std::string name(q.PathValue("file"));
    // "drum.wasm" becomes "drum", the name the host looks up; a request for plain "drum" finds the
    // same bytes.
    if (name.ends_with(".wasm")) name.resize(name.size() - 5);
    auto bytes = host::PluginWasm(name);
    if (!bytes) return notFound(res);
    res.status = 200;
    res.header.Set("Content-Type", "application/wasm");
    // A browser may keep the file but must ask again before using it, since a rescan can put other
    // bytes under the same name.
    res.header.Set("Cache-Control", "no-cache");
    res.body.assign(bytes->begin(), bytes->end());
  });
}

void loadPluginsAtStart(const std::string& folder, const Logger& log) {
  auto list = host::LoadPlugins(folder);
  if (!list) {
    log("plugins: " + list.error().message().substr(std::string_view("plugins: ").size()));
    return;
  }
  for (const auto& p : *list) {
    if (!p->Error.empty()) log("plugin " + p->File + " rejected: " + p->Error);
    else log("plugin " + p->Name + ": " + std::to_string(p->Kinds.size()) + " device(s)");
  }
}

}  // namespace marbulon::server
