#pragma once
// The JSON form of the syntax tree, written two ways with the same members
// and values: as compact text appended to the caller's buffer (members in
// field order, the tag first), and as a JSON value (objects ordered by key).
// Spans are never written. Non-finite numbers become null.
//
// Where the form was left open: a multi-format clause is
//   {"kind":"multi","formats":[{"alias":null|"name","format":{"format":...}}, ...]}
// and a hash-list source is {"kind":"hashes","hashes":["<hex>", ...]}.
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "orrindb-cal/src/ast.h"

namespace orrindb_cal {

struct FieldDiff;

void write_json(std::string& out, const CalStatement& s);
void write_json(std::string& out, const BatchEntry& e);
void write_json(std::string& out, const PipelineStage& s);
void write_json(std::string& out, const FieldDiff& d);
void write_json(std::string& out, const Condition& c);
void write_json(std::string& out, const Value& v);
void write_json(std::string& out, const QueryParam& p);
void write_json(std::string& out, const WithOption& o);
void write_json(std::string& out, const FormatClause& f);
// The record alone, without a tag member (the stream-assemble payload's form).
void write_json(std::string& out, const AssembleStmt& a);

nlohmann::json to_json_value(const CalStatement& s);
nlohmann::json to_json_value(const BatchEntry& e);
nlohmann::json to_json_value(const PipelineStage& s);
nlohmann::json to_json_value(const FieldDiff& d);
nlohmann::json to_json_value(const Condition& c);
nlohmann::json to_json_value(const Value& v);
nlohmann::json to_json_value(const QueryParam& p);
nlohmann::json to_json_value(const WithOption& o);
nlohmann::json to_json_value(const FormatClause& f);
nlohmann::json to_json_value(const AssembleStmt& a);

}  // namespace orrindb_cal
