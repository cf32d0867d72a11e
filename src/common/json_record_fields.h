#pragma once
// The field declarations of JSON records (json_record.h) and the kinds of types that have a JSON
// form; include json_record.h, not this file.

#include <concepts>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/json_record.h"

namespace velk::common::json {

enum class FieldKind { Required, Optional, Nullable, Defaulted, OmitEmpty, ListedOptional, ListedNullable };

// Whether the array form must hold the field's element.
constexpr bool needed_in_array(FieldKind kind) {
  return kind == FieldKind::Required || kind == FieldKind::ListedOptional || kind == FieldKind::ListedNullable;
}
// Whether the writer leaves out a field that holds none.
constexpr bool omitted_when_none(FieldKind kind) {
  return kind == FieldKind::Optional || kind == FieldKind::ListedOptional;
}

template <FieldKind K, class C, class M>
struct Field {
  static constexpr FieldKind kind = K;
  using member_type = M;
  std::string_view key;
  M C::*member;
};

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class U>
struct is_optional<std::optional<U>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class U, class A>
struct is_vector<std::vector<U, A>> : std::true_type {};
template <class T>
struct is_string_map : std::false_type {};
template <class U, class C, class A>
struct is_string_map<std::map<std::string, U, C, A>> : std::true_type {};
}  // namespace detail

namespace field {
template <class C, class M>
constexpr Field<FieldKind::Required, C, M> required(std::string_view key, M C::*member) {
  return {key, member};
}
template <class C, class M>
constexpr Field<FieldKind::Optional, C, M> optional(std::string_view key, M C::*member) {
  static_assert(detail::is_optional<M>::value, "optional fields need a std::optional member");
  return {key, member};
}
template <class C, class M>
constexpr Field<FieldKind::Nullable, C, M> nullable(std::string_view key, M C::*member) {
  static_assert(detail::is_optional<M>::value, "nullable fields need a std::optional member");
  return {key, member};
}
template <class C, class M>
constexpr Field<FieldKind::ListedOptional, C, M> listed_optional(std::string_view key, M C::*member) {
  static_assert(detail::is_optional<M>::value, "listed_optional fields need a std::optional member");
  return {key, member};
}
template <class C, class M>
constexpr Field<FieldKind::ListedNullable, C, M> listed_nullable(std::string_view key, M C::*member) {
  static_assert(detail::is_optional<M>::value, "listed_nullable fields need a std::optional member");
  return {key, member};
}
template <class C, class M>
constexpr Field<FieldKind::Defaulted, C, M> defaulted(std::string_view key, M C::*member) {
  return {key, member};
}
template <class C, class M>
constexpr Field<FieldKind::OmitEmpty, C, M> omit_empty(std::string_view key, M C::*member) {
  static_assert(requires(const M& m) { m.empty(); }, "omit_empty fields need a member with empty()");
  return {key, member};
}
}  // namespace field

template <class T>
concept IsRecord = requires {
  { Record<T>::name } -> std::convertible_to<std::string_view>;
  Record<T>::fields();
};

template <class T>
concept IsEnum = std::is_enum_v<T> && requires { Enum<T>::values; };

template <class T>
concept HasCodec = requires(const Value& v, const T& t) {
  { Codec<T>::read(v) } -> std::same_as<Expected<T>>;
  { Codec<T>::write(t) } -> std::convertible_to<Ordered>;
};

// A record whose Record<T> names `static constexpr auto kept_keys = &T::member;` (a json::Value)
// keeps the keys of its object form that it does not declare there, and writes them back after its
// own: a file a later build added keys to loses none of them when this one rewrites it.
template <class T>
concept KeepsUnknownKeys = IsRecord<T> && requires(T& t) {
  { t.*(Record<T>::kept_keys) } -> std::same_as<Value&>;
};

namespace detail {

template <class T>
constexpr auto record_fields = Record<T>::fields();

}  // namespace detail

}  // namespace velk::common::json
