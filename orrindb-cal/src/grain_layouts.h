#pragma once
// The built-in text layouts of a grain list (FORMAT json, yaml, csv, table
// and triples), the frames that markdown, text and sml put around their
// per-grain lines, and the grouping they share. Pure functions of the grains;
// the output is byte-exact: line feeds only, and no final line break where a
// layout does not give one.
//
// Where a value could break a layout, it is written so that it cannot:
//  - yaml writes the hash, the grain type and every key that is not plain
//    ASCII letters, digits and underscores as JSON strings;
//  - csv quotes a cell holding a carriage return, as one holding a line feed,
//    and an array or object cell holding a comma or a quote, as a string;
//  - table and triples keep one grain per line: a line feed or carriage
//    return inside a value (and in triples a tab) is written \n, \r or \t;
//    table writes a bar inside an array or object cell as \|, as in a string.
// Ordinary keys and values print exactly as their layouts say.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orrindb-cal/src/grain_result.h"

namespace orrindb_cal {

// One run of neighbouring grains with the same group key.
struct GrainGroup {
  std::string key;
  std::vector<const CalGrainResult*> grains;  // into the list grouped
};

// A grain's key is its field's string, else the field's compact JSON text,
// or the empty text when the field (or the fields object) is missing. Only
// neighbours merge: keys A, B, A give three groups.
std::vector<GrainGroup> collect_groups(std::span<const CalGrainResult> grains, std::string_view field);

// Without a group field: a pretty array of the grains, each with its
// payload members in payload order. With one: a pretty array of
// {"count", "grains", "group_key"}, the grains' members by ascending key.
std::string json_layout(std::span<const CalGrainResult> grains, std::optional<std::string_view> group_field);
std::string yaml_layout(std::span<const CalGrainResult> grains);
std::string csv_layout(std::span<const CalGrainResult> grains);
std::string table_layout(std::span<const CalGrainResult> grains);
std::string triples_layout(std::span<const CalGrainResult> grains);

// The cells of the csv and table layouts for one field.
std::string csv_cell(const CalGrainResult& g, std::string_view field);
std::string table_cell(const CalGrainResult& g, std::string_view field);

// The frames of markdown, text and sml around the per-grain renderers.
using MarkdownLineFn = void (*)(std::string& out, const CalGrainResult& g);
using TextLineFn = void (*)(std::string& out, const CalGrainResult& g, std::optional<uint64_t> number);
using SmlElementFn = void (*)(std::string& out, const CalGrainResult& g, std::string_view indent);
using SmlEscapeFn = std::string (*)(std::string_view text);

std::string markdown_layout(std::span<const CalGrainResult> grains, std::optional<std::string_view> group_field,
                            MarkdownLineFn line);
std::string text_layout(std::span<const CalGrainResult> grains, std::optional<std::string_view> group_field,
                        TextLineFn line);
std::string sml_layout(std::span<const CalGrainResult> grains, std::optional<std::string_view> group_field,
                       SmlElementFn element, SmlEscapeFn escape);

}  // namespace orrindb_cal
