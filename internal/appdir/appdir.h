// The per-user folders: where the server keeps data that outlives one
// project (plug-ins, instruments) and its configuration (the spend ledger,
// the stored provider key). Nothing here creates a folder; callers create
// what they write into.
#pragma once

#include <string>

namespace marbulon::appdir {

// The data folder: <home>/Marbulon, or <home>/Tollvane when only a folder of
// the product's former name exists there. With no home folder the result is
// a relative path.
std::string Data();

// The configuration folder: <home>/.config/marbulon, or
// <home>/.config/tollvane when only that folder exists.
std::string Config();

// <base>/<name> when anything exists under that name; else <base>/<former>
// when that is a folder; else <base>/<name>.
std::string pick(const std::string& base, const std::string& name, const std::string& former);

// True when the path can be examined and is a folder.
bool isDir(const std::string& path);

// The user's home folder as the system reports it, "" when unknown.
std::string HomeDir();

}  // namespace marbulon::appdir
