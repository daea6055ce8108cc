#pragma once
// The parsed form of an output template: a tree of nodes, plain or split into
// the six sections, and the two tree operations that need no parsing (the
// inheritance merge and the search for an each block). Plain owned values:
// copying a node copies its subtree.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orrindb_cal {

// One filter call written after a variable. An absent argument ("| join")
// and an empty one ("| join()") differ: join, date and default tell them
// apart.
struct TemplateFilter {
  std::string name;
  std::optional<std::string> arg;
  friend bool operator==(const TemplateFilter&, const TemplateFilter&) = default;
};

// One node. Which fields a kind uses:
//   Text       text (never empty), copied from the source unchanged
//   Variable   name, filters in written order
//   Each       name (the collection, always "grains"), body
//   If         name (the field), body (the then-branch), else_branch; a field
//              section {{#field}} is an If with an empty else_branch
//   Inverted   name (the field), body
//   GrainType  name (the grain type), body
//   Comment    text; renders nothing
// `escape_markup` marks a variable whose text lands inside markup written by
// the template itself (the SML-shaped presets): the renderer escapes it so a
// value cannot close an element or an attribute. The parser never sets it.
struct TemplateNode {
  enum class Kind : uint8_t { Text, Variable, Each, If, Inverted, GrainType, Comment };
  Kind kind = Kind::Text;
  std::string text;
  std::string name;
  std::vector<TemplateFilter> filters;
  std::vector<TemplateNode> body;
  std::vector<TemplateNode> else_branch;
  bool escape_markup = false;

  static TemplateNode text_node(std::string text);
  static TemplateNode variable(std::string name, std::vector<TemplateFilter> filters = {});
  static TemplateNode each(std::vector<TemplateNode> body);
  static TemplateNode if_node(std::string field, std::vector<TemplateNode> then_branch,
                              std::vector<TemplateNode> else_branch = {});
  static TemplateNode inverted(std::string field, std::vector<TemplateNode> body);
  static TemplateNode grain_type(std::string type, std::vector<TemplateNode> body);
  static TemplateNode comment(std::string text);

  friend bool operator==(const TemplateNode&, const TemplateNode&) = default;
};

using TemplateNodes = std::vector<TemplateNode>;

// A sectioned template: one optional node list per section keyword, in the
// order of TemplateSectionSources. An absent slot (the section was not
// written) differs from a present empty one.
struct TemplateSections {
  std::optional<TemplateNodes> header;
  std::optional<TemplateNodes> element;
  std::optional<TemplateNodes> element_summary;
  std::optional<TemplateNodes> element_omit;
  std::optional<TemplateNodes> source_break;
  std::optional<TemplateNodes> footer;
  friend bool operator==(const TemplateSections&, const TemplateSections&) = default;
};

// A parsed template. Plain: `nodes` and no `sections`. Sectioned: `sections`
// and empty `nodes`. `source` is the text exactly as supplied.
struct Template {
  std::string source;
  TemplateNodes nodes;
  std::optional<TemplateSections> sections;

  bool is_sectioned() const { return sections.has_value(); }
  friend bool operator==(const Template&, const Template&) = default;
};

// The child merged into its parent (inheritance is one level deep, so the
// parent's own parent is never looked at).
//  - A sectioned child keeps its slots and takes each slot it lacks from a
//    sectioned parent.
//  - A plain child contributes only its top-level grain-type blocks: each
//    replaces the body of the first block of its type among the parent's
//    top-level nodes or the direct children of a top-level each body, or is
//    appended at the end. Everything else the child holds is dropped.
// The result carries the child's source.
Template merge_templates(const Template& parent, const Template& child);

// Marks every variable in the nodes, at any depth, as escaped for markup.
void mark_markup_escaped(TemplateNodes& nodes);
void mark_markup_escaped(Template& t);

// Whether an each block occurs anywhere in the nodes, inside conditional and
// grain-type blocks included.
bool nodes_contain_each(const TemplateNodes& nodes);

}  // namespace orrindb_cal
