// The data-set store (see dataset.h).
#include "host/dataset.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "host/hostcore.h"
#include "host/text.h"

namespace qor::host {

namespace {

std::string csv_text(std::string_view s) {
  // Trailing blanks of the fixed-length value are not part of the text.
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  const bool quote = s.find_first_of(",\"\n\r") != std::string_view::npos;
  if (!quote) return std::string(s);
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

int DataSet::find(std::string_view name) const {
  const std::string u = ascii_upper(name);
  for (size_t i = 0; i < vars_.size(); ++i)
    if (ascii_upper(vars_[i].name) == u) return static_cast<int>(i);
  return -1;
}

int DataSet::add_variable(Variable v) {
  VarSlot s;
  static_cast<Variable&>(s) = std::move(v);
  if (s.type == VarType::kNumeric) {
    s.length = 8;
    s.slot = num_.size();
    num_.emplace_back(nobs_, HostCore::missing_value('.'));
  } else {
    if (s.length < 1) s.length = 8;
    s.slot = chr_.size();
    chr_.emplace_back(static_cast<size_t>(s.length) * nobs_, ' ');
  }
  vars_.push_back(std::move(s));
  return static_cast<int>(vars_.size() - 1);
}

size_t DataSet::append() {
  for (auto& col : num_) col.push_back(HostCore::missing_value('.'));
  for (size_t i = 0; i < vars_.size(); ++i)
    if (vars_[i].type == VarType::kChar) chr_[vars_[i].slot].append(vars_[i].length, ' ');
  return nobs_++;
}

std::string_view DataSet::chr(size_t obs, size_t var) const {
  const auto& v = vars_[var];
  return std::string_view(chr_[v.slot]).substr(obs * v.length, v.length);
}

void DataSet::set_chr(size_t obs, size_t var, std::string_view text) {
  const auto& v = vars_[var];
  char* dst = chr_[v.slot].data() + obs * v.length;
  const size_t n = utf8_cut(text, static_cast<size_t>(v.length));
  if (n > 0) std::memcpy(dst, text.data(), n);
  std::memset(dst + n, ' ', v.length - n);
}

std::optional<std::string> normalise_dataset_name(std::string_view name) {
  std::string u = ascii_upper(name);
  if (u.rfind("WORK.", 0) == 0) u = u.substr(5);
  if (u.empty() || u.size() > 32) return std::nullopt;
  if (!(std::isalpha(static_cast<unsigned char>(u[0])) || u[0] == '_')) return std::nullopt;
  for (char c : u)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return std::nullopt;
  return u;
}

const DataSet* DataStore::find(std::string_view name) const {
  auto n = normalise_dataset_name(name);
  if (!n) return nullptr;
  auto it = sets_.find(*n);
  return it == sets_.end() ? nullptr : it->second.get();
}

std::shared_ptr<const DataSet> DataStore::share(std::string_view name) const {
  auto n = normalise_dataset_name(name);
  if (!n) return nullptr;
  auto it = sets_.find(*n);
  return it == sets_.end() ? nullptr : it->second;
}

DataSet* DataStore::find_mutable(std::string_view name) {
  return const_cast<DataSet*>(std::as_const(*this).find(name));
}

std::string csv_number(double value) {
  const char which = missing_kind(value);
  if (which != 0) return which == '.' ? "." : std::string(".") + which;
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, r.ptr);
}

bool DataStore::write(const DataSet& ds, std::string* error) const {
  std::error_code ec;
  std::filesystem::create_directories(work_dir_, ec);
  if (ec) {
    *error = "cannot create the work folder " + work_dir_.string() + ": " + ec.message();
    return false;
  }
  std::string lower = ds.name();
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto csv_path = work_dir_ / (lower + ".csv");
  const auto meta_path = work_dir_ / (lower + ".meta.json");
  const auto csv_tmp = work_dir_ / (lower + ".csv.tmp");
  const auto meta_tmp = work_dir_ / (lower + ".meta.json.tmp");
  // The temporary files go whatever happens below; after the renames they
  // no longer exist and removing them does nothing.
  struct RemoveTemporaries {
    const std::filesystem::path& a;
    const std::filesystem::path& b;
    ~RemoveTemporaries() {
      std::error_code ignored;
      std::filesystem::remove(a, ignored);
      std::filesystem::remove(b, ignored);
    }
  } remove_temporaries{csv_tmp, meta_tmp};
  {
    std::ofstream out(csv_tmp, std::ios::binary);
    for (size_t j = 0; j < ds.nvars(); ++j) out << (j ? "," : "") << ds.var(j).name;
    out << "\n";
    for (size_t i = 0; i < ds.nobs(); ++i) {
      for (size_t j = 0; j < ds.nvars(); ++j) {
        if (j) out << ",";
        if (ds.var(j).type == VarType::kNumeric)
          out << csv_number(ds.num(i, j));
        else
          out << csv_text(ds.chr(i, j));
      }
      out << "\n";
    }
    if (!out.flush()) {
      *error = "cannot write " + csv_tmp.string();
      return false;
    }
  }
  {
    nlohmann::json meta;
    meta["name"] = ds.name();
    meta["type"] = ds.type;
    meta["label"] = ds.label;
    meta["nobs"] = ds.nobs();
    auto& vars = meta["variables"] = nlohmann::json::array();
    for (size_t j = 0; j < ds.nvars(); ++j) {
      const auto& v = ds.var(j);
      vars.push_back({{"name", v.name},
                      {"type", v.type == VarType::kNumeric ? "num" : "char"},
                      {"length", v.length},
                      {"label", v.label},
                      {"format", v.format},
                      {"informat", v.informat}});
    }
    std::ofstream out(meta_tmp, std::ios::binary);
    out << json_text(meta, 2) << "\n";
    if (!out.flush()) {
      *error = "cannot write " + meta_tmp.string();
      return false;
    }
  }
  std::filesystem::rename(csv_tmp, csv_path, ec);
  if (!ec) std::filesystem::rename(meta_tmp, meta_path, ec);
  if (ec) {
    *error = "cannot replace " + csv_path.string() + ": " + ec.message();
    return false;
  }
  return true;
}

bool DataStore::commit(DataSet ds, std::string* error) {
  if (!write(ds, error)) return false;
  const std::string key = ds.name();
  sets_.insert_or_assign(key, std::make_shared<DataSet>(std::move(ds)));
  last_ = key;
  return true;
}

}  // namespace qor::host
