#pragma once
// One grain as a line of markdown, a line of plain text or an SML element:
// the per-grain parts of FORMAT markdown, text and sml, whose frames (group
// headings, numbering, the enclosing <grains>) are grain_layouts'. Each
// appends to the caller's text, reads only the grain's hash, type and
// fields, and never fails: any fields value, object or not, renders.
//
// Markdown recognises a grain by which of its fields are present (a triple,
// a relation with content, a tool call, a named skill, a goal, a bare
// subject or text) and writes a one-line summary with its annotations:
// confidence below 1, creation date, "superseded". Strings are written as
// stored, without markdown escaping.
//
// SML escapes with `sml_escape` every text that lands in markup: values,
// the relation attribute, the grain type and the field keys. Keys come from
// the caller's JSON (a grain's extra fields are arbitrary), so a key such as
// a"><x must not be able to open an element or an attribute.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orrindb-cal/src/grain_result.h"

namespace orrindb_cal {

// "- {head}{ *(annotations)*}\n"; a grain whose fields are not an object
// gives an empty line.
void render_grain_markdown(std::string& out, const CalGrainResult& g);

// "[n] " (when numbered) and the triple, the relation-labelled content, or
// "[type: first 8 of hash]"; nothing when the fields are not an object.
void render_grain_text_line(std::string& out, const CalGrainResult& g, std::optional<uint64_t> number);

// <grain type="..." relation="..."> with one child per field in key order,
// each line led by `indent`.
void render_grain_sml(std::string& out, const CalGrainResult& g, std::string_view indent);

// & < > and " as entities, in that order; apostrophes stay.
std::string sml_escape(std::string_view text);
void append_sml_escaped(std::string& out, std::string_view text);

}  // namespace orrindb_cal
