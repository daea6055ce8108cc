/*
 * Builds template nodes and runs the tree operations that need no parser: inheritance, markup
 * marking and the search for an each block. The factories set only the fields their kind uses and
 * leave the rest at their defaults, which lets the recursive walks visit body and else_branch
 * without asking for the kind. Merging works on copies, so parent and child stay unchanged,
 * whereas marking edits the given tree in place.
 */
#include "orrindb-cal/src/template_nodes.h"

#include <utility>

namespace orrindb_cal {

TemplateNode TemplateNode::text_node(std::string text) {
  TemplateNode n;
  n.kind = Kind::Text;
  n.text = std::move(text);
  return n;
}

TemplateNode TemplateNode::variable(std::string name, std::vector<TemplateFilter> filters) {
  TemplateNode n;
  n.kind = Kind::Variable;
  n.name = std::move(name);
  n.filters = std::move(filters);
  return n;
}

TemplateNode TemplateNode::each(std::vector<TemplateNode> body) {
  TemplateNode n;
  n.kind = Kind::Each;
  n.name = "grains";
  n.body = std::move(body);
  return n;
}

TemplateNode TemplateNode::if_node(std::string field, std::vector<TemplateNode> then_branch,
                                   std::vector<TemplateNode> else_branch) {
  TemplateNode n;
  n.kind = Kind::If;
  n.name = std::move(field);
  n.body = std::move(then_branch);
  n.else_branch = std::move(else_branch);
  return n;
}

TemplateNode TemplateNode::inverted(std::string field, std::vector<TemplateNode> body) {
  TemplateNode n;
  n.kind = Kind::Inverted;
  n.name = std::move(field);
  n.body = std::move(body);
  return n;
}

TemplateNode TemplateNode::grain_type(std::string type, std::vector<TemplateNode> body) {
  TemplateNode n;
  n.kind = Kind::GrainType;
  n.name = std::move(type);
  n.body = std::move(body);
  return n;
}

TemplateNode TemplateNode::comment(std::string text) {
  TemplateNode n;
  n.kind = Kind::Comment;
  n.text = std::move(text);
  return n;
}

namespace {

// The first block of the type among the top-level nodes or the direct
// children of a top-level each body; nothing deeper is searched, so a
// parent's blocks inside conditionals stay as they are.
TemplateNode* find_grain_type_block(TemplateNodes& nodes, const std::string& type) {
  // Nodes are tried in document order, and an each body is searched before the nodes that follow
  // it. The pointer refers into the caller's list, so it is good only until that list grows.
  for (TemplateNode& n : nodes) {
    if (n.kind == TemplateNode::Kind::GrainType && n.name == type) return &n;
    if (n.kind == TemplateNode::Kind::Each) {
      for (TemplateNode& inner : n.body)
        if (inner.kind == TemplateNode::Kind::GrainType && inner.name == type) return &inner;
    }
  }
  return nullptr;
}

// A slot that is present but empty counts as filled, so a child can blank out a parent's section
// by writing it empty.
void fill_slot(std::optional<TemplateNodes>& slot, const std::optional<TemplateNodes>& from) {
  if (!slot && from) slot = from;
}

}  // namespace

Template merge_templates(const Template& parent, const Template& child) {
  Template out;
  out.source = child.source;
  // With a plain parent there is nothing to inherit, and the child's own slots are the whole
  // result.
  if (child.sections) {
    TemplateSections s = *child.sections;
    if (parent.sections) {
      const TemplateSections& p = *parent.sections;
      fill_slot(s.header, p.header);
      fill_slot(s.element, p.element);
      fill_slot(s.element_summary, p.element_summary);
      fill_slot(s.element_omit, p.element_omit);
      fill_slot(s.source_break, p.source_break);
      fill_slot(s.footer, p.footer);
    }
    out.sections = std::move(s);
    return out;
  }
  // A sectioned parent has no plain nodes, so a plain child then yields just its own grain-type
  // blocks.
  out.nodes = parent.nodes;
  for (const TemplateNode& n : child.nodes) {
    if (n.kind != TemplateNode::Kind::GrainType) continue;
    // The search covers blocks appended earlier in this loop. If the child holds two blocks of a
    // type the parent lacks, the first is appended and the second then replaces its body.
    if (TemplateNode* target = find_grain_type_block(out.nodes, n.name)) {
      target->body = n.body;
    } else {
      out.nodes.push_back(n);
    }
  }
  return out;
}

void mark_markup_escaped(TemplateNodes& nodes) {
  for (TemplateNode& n : nodes) {
    // Only variables carry the flag; literal text is the template's own markup and must stay as
    // written.
    if (n.kind == TemplateNode::Kind::Variable) n.escape_markup = true;
    mark_markup_escaped(n.body);
    mark_markup_escaped(n.else_branch);
  }
}

void mark_markup_escaped(Template& t) {
  mark_markup_escaped(t.nodes);
  if (!t.sections) return;
  TemplateSections& s = *t.sections;
  // Absent sections are skipped, not created, since an absent slot means something different from
  // an empty one.
  for (auto* slot : {&s.header, &s.element, &s.element_summary, &s.element_omit, &s.source_break, &s.footer})
    if (*slot) mark_markup_escaped(**slot);
}

bool nodes_contain_each(const TemplateNodes& nodes) {
  for (const TemplateNode& n : nodes) {
    // There is no default case, so a compiler that warns about unhandled enumerators can point
    // here when a kind is added.
    switch (n.kind) {
      case TemplateNode::Kind::Each: return true;
      case TemplateNode::Kind::If:
        if (nodes_contain_each(n.body) || nodes_contain_each(n.else_branch)) return true;
        break;
      case TemplateNode::Kind::Inverted:
      case TemplateNode::Kind::GrainType:
        if (nodes_contain_each(n.body)) return true;
        break;
      case TemplateNode::Kind::Text:
      case TemplateNode::Kind::Variable:
      case TemplateNode::Kind::Comment: break;
    }
  }
  return false;
}

}  // namespace orrindb_cal
