/*
 * Reads and writes the manifest's "delta" member. parse_index checks every value against length
 * and range limits and against the fixed object path forms, and drops each bad release, patch, or
 * compressed entry on its own. with_index rebuilds the member from an Index and puts it back into
 * the manifest text. The path helpers build the same names that is_object_path accepts.
 */
#include "delta/index.h"

#include "core/error.h"
#include "core/json.h"

namespace tesmor::delta {

namespace {

std::string_view text(const rapidjson::Value& v) { return {v.GetString(), v.GetStringLength()}; }

// A missing key, a value that is not an unsigned 64-bit integer (negatives and fractions
// included), or a value above max all give nullopt.
std::optional<uint64_t> bounded_uint(const rapidjson::Value& obj, const char* key, uint64_t max) {
  auto it = obj.FindMember(key);
  if (it == obj.MemberEnd() || !it->value.IsUint64() || it->value.GetUint64() > max) return std::nullopt;
  return it->value.GetUint64();
}

std::optional<std::string> bounded_string(const rapidjson::Value& obj, const char* key, size_t max) {
  auto it = obj.FindMember(key);
  // max limits the byte length of the string, not its character count.
  if (it == obj.MemberEnd() || !it->value.IsString() || it->value.GetStringLength() > max) return std::nullopt;
  return std::string(text(it->value));
}

// A release folder name: one path segment of printable ASCII.
bool is_folder_name(std::string_view s) {
  // Bytes of 0x80 and above are rejected whether char is signed (they fall at or below 0x20) or
  // unsigned (they are at or above 0x7f).
  if (s.empty() || s.size() > 255 || s == "." || s == "..") return false;
  for (char c : s)
    if (c <= 0x20 || c >= 0x7f || c == '/' || c == '\\') return false;
  return true;
}

std::optional<CompressedRef> parse_compressed(const rapidjson::Value& v) {
  if (!v.IsObject()) return std::nullopt;
  CompressedRef c;
  auto path = bounded_string(v, "path", 200);
  auto size = bounded_uint(v, "size", kMaxObjectSize);
  // Requiring ".zst" restricts this to the compressed object form, so a patch object path cannot
  // stand in for it.
  if (!path || !size || !is_object_path(*path) || path->ends_with(".zst") == false) return std::nullopt;
  c.path = *path;
  c.size = *size;
  auto frames = v.FindMember("frames");
  if (frames != v.MemberEnd()) {
    // A present "frames" member must be a non-empty array. An empty array is refused instead of
    // being read as a single frame.
    if (!frames->value.IsArray() || frames->value.Size() == 0 || frames->value.Size() > kMaxFrames)
      return std::nullopt;
    // The sum cannot overflow: at most 2^20 frames of at most 2^40 bytes each stays below 2^61.
    uint64_t sum = 0;
    for (const auto& f : frames->value.GetArray()) {
      if (!f.IsUint64() || f.GetUint64() == 0 || f.GetUint64() > kMaxObjectSize) return std::nullopt;
      sum += f.GetUint64();
      c.frames.push_back(f.GetUint64());
    }
    // Frames that do not add up to the declared size drop the whole compressed entry, for example
    // frames [10, 10] with size 30.
    if (sum != c.size) return std::nullopt;
  }
  return c;
}

std::optional<PatchRef> parse_patch(const rapidjson::Value& v) {
  if (!v.IsObject()) return std::nullopt;
  auto base = bounded_string(v, "base", 64);
  auto path = bounded_string(v, "path", 200);
  auto size = bounded_uint(v, "size", kMaxObjectSize);
  auto sha = bounded_string(v, "sha256", 64);
  // The path must be of the patch form, so a compressed object path is refused here.
  if (!base || !path || !size || !sha || !is_hex_sha256(*base) || !is_hex_sha256(*sha) ||
      !is_object_path(*path) || path->ends_with(".zst"))
    return std::nullopt;
  return PatchRef{*base, *path, *size, *sha};
}

}  // namespace

bool is_hex_sha256(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string compressed_object_path(const std::string& sha256) {
  return std::string(kObjectFolder) + "/" + sha256 + ".zst";
}

std::string patch_object_path(const std::string& base, const std::string& result, const char* extension) {
  return std::string(kObjectFolder) + "/" + base + "-" + result + "." + extension;
}

bool is_object_path(std::string_view p) {
  const std::string_view folder = "delta/";
  if (!p.starts_with(folder)) return false;
  p.remove_prefix(folder.size());
  // 68 bytes: a 64-digit hash followed by ".zst".
  if (p.size() == 64 + 4) return is_hex_sha256(p.substr(0, 64)) && p.substr(64) == ".zst";
  // 135 bytes: two hashes joined by "-", followed by a six-byte extension such as ".bdiff". Any
  // other kind of extension is refused.
  if (p.size() != 64 + 1 + 64 + 6) return false;
  return is_hex_sha256(p.substr(0, 64)) && p[64] == '-' && is_hex_sha256(p.substr(65, 64)) &&
         (p.substr(129) == ".bdiff" || p.substr(129) == ".sdiff" || p.substr(129) == ".zdiff");
}

Index parse_index(const rapidjson::Value& manifest) {
  Index index;
  if (!manifest.IsObject()) return index;
  auto it = manifest.FindMember(kIndexKey);
  if (it == manifest.MemberEnd() || !it->value.IsObject()) return index;
  const rapidjson::Value& d = it->value;
  // bounded_uint with max 1 passes 0 or 1, and only 1 is accepted here. A format of 2 or higher
  // gives an empty index instead of a guessed one.
  if (bounded_uint(d, "format", 1) != uint64_t{1}) return index;
  auto releases = d.FindMember("releases");
  if (releases != d.MemberEnd() && releases->value.IsArray()) {
    for (const auto& r : releases->value.GetArray()) {
      // Only entries that passed the checks are counted toward the limit, so up to 32 valid
      // releases are kept no matter how many invalid entries come before them.
      if (index.releases.size() == kMaxReleases) break;
      if (!r.IsObject()) continue;
      auto version = bounded_string(r, "version", 128);
      auto folder = bounded_string(r, "folder", 255);
      if (version && folder && !version->empty() && is_folder_name(*folder))
        index.releases.push_back({*version, *folder});
    }
  }
  auto files = d.FindMember("files");
  if (files == d.MemberEnd() || !files->value.IsObject()) return index;
  for (const auto& m : files->value.GetObject()) {
    if (!m.value.IsObject()) continue;
    FileDelta fd;
    auto c = m.value.FindMember("compressed");
    if (c != m.value.MemberEnd()) fd.compressed = parse_compressed(c->value);
    auto patches = m.value.FindMember("patches");
    if (patches != m.value.MemberEnd() && patches->value.IsArray()) {
      for (const auto& p : patches->value.GetArray()) {
        // As with releases, only valid patches count toward the limit of eight.
        if (fd.patches.size() == kMaxPatchesPerFile) break;
        if (auto ref = parse_patch(p)) fd.patches.push_back(std::move(*ref));
      }
    }
    // A file with nothing usable is left out. When a name appears twice in the object, the later
    // entry replaces the earlier one.
    if (fd.compressed || !fd.patches.empty()) index.files[std::string(text(m.name))] = std::move(fd);
  }
  return index;
}

std::string with_index(const std::string& manifest_text, const Index& index) {
  rapidjson::Document doc;
  parse_json(manifest_text, doc);
  if (!doc.IsObject()) throw Error("manifest is not an object");
  // Removing the existing member first means the rebuilt one is added as the last member instead
  // of appearing twice.
  doc.RemoveMember(kIndexKey);
  auto& a = doc.GetAllocator();
  // Each string is copied into the document's allocator, so the values do not depend on the
  // lifetime of index.
  auto str = [&](const std::string& s) {
    return rapidjson::Value(s.c_str(), static_cast<rapidjson::SizeType>(s.size()), a);
  };
  rapidjson::Value d(rapidjson::kObjectType);
  d.AddMember("format", 1, a);
  rapidjson::Value releases(rapidjson::kArrayType);
  for (const ReleaseRef& r : index.releases) {
    rapidjson::Value o(rapidjson::kObjectType);
    o.AddMember("version", str(r.version), a);
    o.AddMember("folder", str(r.folder), a);
    releases.PushBack(o, a);
  }
  // "releases" and "files" are always written, even when they are empty.
  d.AddMember("releases", releases, a);
  rapidjson::Value files(rapidjson::kObjectType);
  for (const auto& [path, fd] : index.files) {
    rapidjson::Value f(rapidjson::kObjectType);
    if (fd.compressed) {
      rapidjson::Value c(rapidjson::kObjectType);
      c.AddMember("path", str(fd.compressed->path), a);
      c.AddMember("size", rapidjson::Value(fd.compressed->size), a);
      if (!fd.compressed->frames.empty()) {
        rapidjson::Value frames(rapidjson::kArrayType);
        for (uint64_t n : fd.compressed->frames) frames.PushBack(rapidjson::Value(n), a);
        c.AddMember("frames", frames, a);
      }
      f.AddMember("compressed", c, a);
    }
    if (!fd.patches.empty()) {
      rapidjson::Value list(rapidjson::kArrayType);
      for (const PatchRef& p : fd.patches) {
        rapidjson::Value o(rapidjson::kObjectType);
        o.AddMember("base", str(p.base), a);
        o.AddMember("path", str(p.path), a);
        o.AddMember("size", rapidjson::Value(p.size), a);
        o.AddMember("sha256", str(p.sha256), a);
        list.PushBack(o, a);
      }
      f.AddMember("patches", list, a);
    }
    files.AddMember(str(path), f, a);
  }
  d.AddMember("files", files, a);
  // kIndexKey is a string literal that outlives the document, so the key name can be referenced
  // without being copied.
  doc.AddMember(rapidjson::StringRef(kIndexKey), d, a);
  return to_pretty_json(doc);
}

}  // namespace tesmor::delta
