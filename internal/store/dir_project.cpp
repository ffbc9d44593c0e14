// The project document in its folder: the codec and the whole-project check
// around the byte-level file operations.
#include "internal/project/codec.h"
#include "internal/project/validate.h"
#include "internal/store/dir.h"

namespace marbulon::store {

base::Result<Dir> Dir::Create(const std::string& path, const project::Project& p, FS* fs) {
  auto d = Prepare(path, fs);
  if (!d) return d;
  if (auto st = d->Save(p); !st) return base::Fail(st.error());
  return d;
}

base::Result<project::Project> Dir::Load() const {
  auto bytes = LoadBytes();
  if (!bytes) return base::Fail(bytes.error());
  auto p = project::Decode(*bytes);
  if (!p) return base::Fail(base::Wrap("load " + ProjectPath(), p.error()));
  return p;
}

base::Status Dir::Save(const project::Project& p) const {
  if (auto st = project::Validate(p); !st) return base::Fail(base::Wrap("save project", st.error()));
  auto bytes = project::Encode(p);
  if (!bytes) return base::Fail(bytes.error());
  return SaveBytes(*bytes);
}

}  // namespace marbulon::store
