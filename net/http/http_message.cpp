#include "net/http/http_message.hpp"

#include <algorithm>

#include "base/thread_recycler.hpp"
#include "net/http/grammar.hpp"

namespace vorna::net {

namespace {

// Writes the canonical form of `name` into `out` (see canonicalHeaderName).
void assignCanonical(std::string& out, std::string_view name) {
  // One pass: copied and case-fixed together; a byte outside the token set means the name is
  // kept exactly as it came.
  out.resize(name.size());
  bool upper = true;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (!isTokenByte(c)) {
      out.assign(name);
      return;
    }
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    out[i] = c;
    upper = c == '-';
  }
}

// Spare field storage of the thread, for tables filled next; an entry that holds a huge field
// once received is not kept.
using FieldStock = ThreadRecycler<std::vector<HeaderTable::Field>, 32>;
constexpr std::size_t kMaxKeptFields = 32;
constexpr std::size_t kMaxKeptCapacity = 512;

bool worthKeeping(const std::vector<HeaderTable::Field>& fields) {
  if (fields.size() > kMaxKeptFields) return false;
  for (const auto& [name, value] : fields) {
    if (name.capacity() > kMaxKeptCapacity || value.capacity() > kMaxKeptCapacity) return false;
  }
  return true;
}

}  // namespace

std::string canonicalHeaderName(std::string_view name) {
  std::string out;
  assignCanonical(out, name);
  return out;
}

HeaderTable::HeaderTable(const HeaderTable& other) { *this = other; }

HeaderTable& HeaderTable::operator=(const HeaderTable& other) {
  if (this == &other) return *this;
  clear();
  for (const auto& [name, value] : other) add(name, value);
  return *this;
}

HeaderTable& HeaderTable::operator=(HeaderTable&& other) noexcept {
  if (this == &other) return *this;
  release();
  fields_ = std::move(other.fields_);
  used_ = std::exchange(other.used_, 0);
  other.fields_.clear();
  return *this;
}

void HeaderTable::release() {
  used_ = 0;
  if (fields_.capacity() == 0) return;
  FieldStock* stock = FieldStock::forThisThread();
  if (stock != nullptr && worthKeeping(fields_)) stock->give(std::move(fields_));
  fields_ = {};
}

HeaderTable::Field& HeaderTable::nextSlot() {
  if (fields_.capacity() == 0) {
    if (FieldStock* stock = FieldStock::forThisThread()) fields_ = stock->take();
  }
  if (used_ == fields_.size()) fields_.emplace_back();
  return fields_[used_++];
}

const std::string* HeaderTable::find(std::string_view name) const {
  for (const auto& field : *this) {
    if (equalsIgnoreCase(field.first, name)) return &field.second;
  }
  return nullptr;
}

std::string_view HeaderTable::get(std::string_view name) const {
  const std::string* value = find(name);
  return value ? std::string_view(*value) : std::string_view{};
}

std::size_t HeaderTable::count(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(
      begin(), end(), [&](const Field& f) { return equalsIgnoreCase(f.first, name); }));
}

void HeaderTable::set(std::string_view name, std::string_view value) {
  for (std::size_t i = 0; i < used_; ++i) {
    if (equalsIgnoreCase(fields_[i].first, name)) {
      fields_[i].second.assign(value);
      dropFrom(i + 1, name);
      return;
    }
  }
  add(name, value);
}

void HeaderTable::add(std::string_view name, std::string_view value) {
  Field& slot = nextSlot();
  slot.first.assign(name);
  slot.second.assign(value);
}

void HeaderTable::addCanonical(std::string_view name, std::string_view value) {
  Field& slot = nextSlot();
  assignCanonical(slot.first, name);
  slot.second.assign(value);
}

void HeaderTable::erase(std::string_view name) { dropFrom(0, name); }

void HeaderTable::dropFrom(std::size_t from, std::string_view name) {
  // Kept fields slide forward in order; dropped ones are swapped behind them, so their strings
  // stay as spare storage.
  std::size_t kept = from;
  for (std::size_t i = from; i < used_; ++i) {
    if (equalsIgnoreCase(fields_[i].first, name)) continue;
    if (i != kept) std::swap(fields_[i], fields_[kept]);
    ++kept;
  }
  used_ = kept;
}

}  // namespace vorna::net
