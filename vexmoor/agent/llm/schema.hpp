// JSON Schema of a described type, generated from its one definition.
//
// Records (Boost.Describe structs with `required_fields`, as in
// vexmoor/base/models.hpp) become closed objects whose required members are
// the ones the record names; every other member is optional and carries its
// default. `std::optional` members are nullable. Vocabularies become string
// enums, vectors arrays, `json::object` a free-form object, `json::value`
// any value.
//
//   struct LookArgs {
//     std::int64_t pid = 0;
//     std::optional<std::string> name;
//     static constexpr std::array<std::string_view, 1> required_fields{"pid"};
//   };
//   BOOST_DESCRIBE_STRUCT(LookArgs, (), (pid, name))
//   json::object s = llm::json_schema<LookArgs>();
//   // {"type":"object","properties":{"pid":{"type":"integer"},
//   //  "name":{"type":["string","null"],"default":null}},
//   //  "required":["pid"],"additionalProperties":false}
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

#include <boost/describe.hpp>
#include <boost/json.hpp>
#include <boost/mp11.hpp>

#include "vexmoor/base/record_json.hpp"

namespace vexmoor::agent::llm {

namespace detail {

// A schema that may also be null.
inline json::object nullable(json::object inner) {
  if (inner.size() == 1 && inner.contains("type") && inner.at("type").is_string()) {
    json::array types{inner.at("type"), "null"};
    return json::object{{"type", std::move(types)}};
  }
  return json::object{{"anyOf", json::array{std::move(inner), json::object{{"type", "null"}}}}};
}

template <class T>
json::object schema_of() {
  if constexpr (std::is_same_v<T, bool>) {
    return {{"type", "boolean"}};
  } else if constexpr (std::is_integral_v<T>) {
    return {{"type", "integer"}};
  } else if constexpr (std::is_floating_point_v<T>) {
    return {{"type", "number"}};
  } else if constexpr (std::is_same_v<T, std::string>) {
    return {{"type", "string"}};
  } else if constexpr (std::is_same_v<T, json::object>) {
    return {{"type", "object"}};
  } else if constexpr (std::is_same_v<T, json::array>) {
    return {{"type", "array"}};
  } else if constexpr (std::is_same_v<T, json::value>) {
    return {};
  } else if constexpr (Vocabulary<T>) {
    json::array words;
    boost::mp11::mp_for_each<boost::describe::describe_enumerators<T>>(
        [&](auto d) { words.emplace_back(d.name); });
    return {{"type", "string"}, {"enum", std::move(words)}};
  } else if constexpr (is_optional<T>::value) {
    return nullable(schema_of<typename T::value_type>());
  } else if constexpr (is_vector<T>::value) {
    return {{"type", "array"}, {"items", schema_of<typename T::value_type>()}};
  } else if constexpr (Record<T>) {
    const T defaults{};
    json::object properties;
    json::array required;
    boost::mp11::mp_for_each<
        boost::describe::describe_members<T, boost::describe::mod_public>>([&](auto d) {
      json::object member = schema_of<std::remove_cvref_t<decltype(defaults.*d.pointer)>>();
      bool is_required = false;
      for (auto r : T::required_fields) is_required = is_required || r == d.name;
      if (is_required) {
        required.emplace_back(d.name);
      } else {
        member["default"] = to_json(defaults.*d.pointer);
      }
      properties.emplace(d.name, std::move(member));
    });
    json::object out{{"type", "object"}, {"properties", std::move(properties)}};
    if (!required.empty()) out["required"] = std::move(required);
    out["additionalProperties"] = false;
    return out;
  } else {
    static_assert(sizeof(T) == 0, "no JSON Schema for this type");
  }
}

}  // namespace detail

// The JSON Schema of T.
template <class T>
json::object json_schema() {
  return detail::schema_of<T>();
}

// The parameters of a tool that takes nothing.
struct NoArgs {
  static constexpr std::array<std::string_view, 0> required_fields{};
};
BOOST_DESCRIBE_STRUCT(NoArgs, (), ())

}  // namespace vexmoor::agent::llm
