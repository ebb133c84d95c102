// The one JSON form of the described records, written once over their
// described fields: conversion both ways with the validation errors API
// clients expect, the words of vocabularies, and compact JSON text. Layers
// that carry records without knowing them (the HTTP router) include only this.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/describe.hpp>
#include <boost/json.hpp>
#include <boost/mp11.hpp>

#include "vexmoor/base/json_read.hpp"
#include "vexmoor/base/record_check.hpp"

namespace vexmoor {

namespace json = boost::json;

// The word of a vocabulary value, and the value of a word.
template <class E>
std::string_view word(E e) {
  std::string_view out;
  boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto d) {
    if (d.value == e) out = d.name;
  });
  return out;
}

template <class E>
std::optional<E> from_word(std::string_view w) {
  std::optional<E> out;
  boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto d) {
    if (w == d.name) out = d.value;
  });
  return out;
}
// JSON truthiness: null, false, 0, "" and empty containers are false;
// everything else is true.
bool truthy(const json::value& v);

// ---------------------------------------------------------------- validation

// One validation failure: where (`loc`, member names and list indexes), what
// (`msg`) and its machine word (`type`), as API clients expect them in 422s.
struct FieldError {
  json::array loc;
  std::string msg;
  std::string type;
};

json::value to_json(const FieldError& e);

class ValidationError : public std::runtime_error {
 public:
  explicit ValidationError(std::vector<FieldError> errors);
  const std::vector<FieldError>& errors() const { return errors_; }
  // The errors as a JSON array, each prefixed with `prefix` in its loc.
  json::array detail(std::string_view prefix = {}) const;

 private:
  std::vector<FieldError> errors_;
};

// ---------------------------------------------------------------- conversion

template <class T>
concept Record = boost::describe::has_describe_members<T>::value;

template <class T>
concept Vocabulary = boost::describe::has_describe_enumerators<T>::value;

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

template <class T>
json::value to_json(const T& v);

namespace detail {

template <class T>
json::value value_to_json(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return json::value(v);
  } else if constexpr (std::is_integral_v<T>) {
    return json::value(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    return json::value(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return json::value(v);
  } else if constexpr (std::is_same_v<T, json::object> || std::is_same_v<T, json::value> ||
                       std::is_same_v<T, json::array>) {
    return json::value(v);
  } else if constexpr (Vocabulary<T>) {
    return json::value(word(v));
  } else if constexpr (is_optional<T>::value) {
    if (!v) return json::value(nullptr);
    return value_to_json(*v);
  } else if constexpr (is_vector<T>::value) {
    json::array a;
    a.reserve(v.size());
    for (const auto& x : v) a.push_back(value_to_json(x));
    return a;
  } else if constexpr (Record<T>) {
    json::object o;
    boost::mp11::mp_for_each<
        boost::describe::describe_members<T, boost::describe::mod_public>>([&](auto d) {
      o.emplace(d.name, value_to_json(v.*d.pointer));
    });
    return o;
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this type");
  }
}

struct Path {
  json::array loc;
};

void add_error(std::vector<FieldError>& errs, const json::array& loc, std::string msg,
               std::string type);

template <class E>
std::string vocabulary_message() {
  std::vector<std::string_view> words;
  boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>(
      [&](auto d) { words.push_back(d.name); });
  std::string m = "Input should be ";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) m += (i + 1 == words.size()) ? " or " : ", ";
    m += "'";
    m += words[i];
    m += "'";
  }
  return m;
}

template <class T>
void value_from_json(const json::value& j, T& out, json::array& loc,
                     std::vector<FieldError>& errs) {
  if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_bool()) return add_error(errs, loc, "Input should be a valid boolean", "bool_type");
    out = j.get_bool();
  } else if constexpr (std::is_integral_v<T>) {
    // A number outside the member's range is refused, never wrapped (a pid
    // of 2^32 + 1 must not read as 1).
    if (j.is_int64() && std::in_range<T>(j.get_int64())) {
      out = static_cast<T>(j.get_int64());
    } else if (j.is_uint64() && std::in_range<T>(j.get_uint64())) {
      out = static_cast<T>(j.get_uint64());
    } else {
      add_error(errs, loc, "Input should be a valid integer", "int_type");
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (j.is_double()) {
      // A real too large for a double parses as infinity; a record would
      // write it as null and could not read itself back.
      if (!std::isfinite(j.get_double()))
        return add_error(errs, loc, "Input should be a finite number", "finite_number");
      out = static_cast<T>(j.get_double());
    } else if (j.is_int64()) {
      out = static_cast<T>(j.get_int64());
    } else if (j.is_uint64()) {
      out = static_cast<T>(j.get_uint64());
    } else {
      add_error(errs, loc, "Input should be a valid number", "float_type");
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return add_error(errs, loc, "Input should be a valid string", "string_type");
    out = std::string(j.get_string());
  } else if constexpr (std::is_same_v<T, json::value>) {
    out = j;
  } else if constexpr (std::is_same_v<T, json::object>) {
    if (!j.is_object())
      return add_error(errs, loc, "Input should be a valid dictionary", "dict_type");
    out = j.get_object();
  } else if constexpr (std::is_same_v<T, json::array>) {
    if (!j.is_array()) return add_error(errs, loc, "Input should be a valid list", "list_type");
    out = j.get_array();
  } else if constexpr (Vocabulary<T>) {
    std::optional<T> w;
    if (j.is_string()) w = from_word<T>(std::string_view(j.get_string()));
    if (!w) return add_error(errs, loc, vocabulary_message<T>(), "literal_error");
    out = *w;
  } else if constexpr (is_optional<T>::value) {
    if (j.is_null()) {
      out.reset();
    } else {
      typename T::value_type inner{};
      std::size_t before = errs.size();
      value_from_json(j, inner, loc, errs);
      if (errs.size() == before) out = std::move(inner);
    }
  } else if constexpr (is_vector<T>::value) {
    if (!j.is_array()) return add_error(errs, loc, "Input should be a valid list", "list_type");
    out.clear();
    const auto& a = j.get_array();
    out.reserve(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
      typename T::value_type item{};
      loc.push_back(static_cast<std::int64_t>(i));
      value_from_json(a[i], item, loc, errs);
      loc.pop_back();
      out.push_back(std::move(item));
    }
  } else if constexpr (Record<T>) {
    static_assert(required_fields_name_members<T>(),
                  "a required field names no member of the record");
    if (!j.is_object())
      return add_error(errs, loc, "Input should be a valid dictionary", "model_type");
    const auto& o = j.get_object();
    boost::mp11::mp_for_each<
        boost::describe::describe_members<T, boost::describe::mod_public>>([&](auto d) {
      loc.push_back(json::string(d.name));
      if (auto it = o.find(d.name); it != o.end()) {
        value_from_json(it->value(), out.*d.pointer, loc, errs);
      } else {
        bool required = false;
        for (auto r : T::required_fields) required = required || r == d.name;
        if (required) add_error(errs, loc, "Field required", "missing");
      }
      loc.pop_back();
    });
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this type");
  }
}

}  // namespace detail

// A record (or any supported value) in its one JSON form.
template <class T>
json::value to_json(const T& v) {
  return detail::value_to_json(v);
}

template <class T>
json::object to_object(const T& v) {
  return detail::value_to_json(v).as_object();
}

// Builds a record from JSON; throws ValidationError listing every problem.
template <class T>
T from_json(const json::value& j) {
  T out{};
  std::vector<FieldError> errs;
  json::array loc;
  detail::value_from_json(j, out, loc, errs);
  if (!errs.empty()) throw ValidationError(std::move(errs));
  return out;
}

// Same, but reports the problems instead of throwing.
template <class T>
std::optional<T> try_from_json(const json::value& j, std::vector<FieldError>& errors) {
  T out{};
  json::array loc;
  std::size_t before = errors.size();
  detail::value_from_json(j, out, loc, errors);
  if (errors.size() != before) return std::nullopt;
  return out;
}

// ---------------------------------------------------------------- JSON text

// Compact JSON text with reals written the way people read them ("1.0",
// "0.25", "1e+16"); non-finite reals become null.
std::string dump_json(const json::value& v);
}  // namespace vexmoor
