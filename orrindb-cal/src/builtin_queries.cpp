/*
 * Supplies the table of saved queries that can be run by name. Each entry pairs a name and
 * description with a parameter list and a body, and the body is one ASSEMBLE statement: labelled
 * RECALL sources in parentheses, then BUDGET, FORMAT and WITH clauses. Bodies are plain text here;
 * nothing in this code parses them or binds their parameters, so a mistake in the CAL still
 * compiles and shows up only when the text is used. Control is a single accessor that builds the
 * table once and then hands out the same object.
 */
#include "orrindb-cal/src/builtin_queries.h"

namespace orrindb_cal {

// The count 18 is part of the type, so adding or removing a query means changing it in the header,
// in this return type and in the static below. One entry too many fails to compile, but one too
// few compiles and leaves a trailing entry with an empty name, body and parameter list. Parameter
// names are listed without the dollar sign that the body uses: "topic" in the list matches $topic
// in the text. Every $name used in a body must appear in that entry's list, as it does now.
const std::array<BuiltinQuery, 18>& builtin_queries() {
  // Built on the first call, under the language's guarantee that concurrent first callers wait for
  // one initialisation; the params vectors allocate, so it is not a compile-time constant.
  // Adjacent literals join into one body, so the \n ending each inner line also separates words:
  // without it "tokens" and "FORMAT" would fuse into "tokensFORMAT". Sources are separated by
  // commas, with none after the last. Sources over tools that are narrowed to a user test user_id,
  // while the other kinds test subject. As a sizing example, the first query asks for 10 + 20 + 15
  // + 10 = 55 items within 4000 tokens, about 72 each.
  static const std::array<BuiltinQuery, 18> queries = {{
      {"Customer Support Context",
       "Customer support agent context: topic-scoped user preferences, interaction history, knowledge, and recent actions",
       {"user_id", "topic"},
       "ASSEMBLE \"Customer Support Context\" FROM\n"
        "  preferences: (RECALL facts ABOUT $topic\n"
        "                 WHERE subject = $user_id\n"
        "                 AND relation IS PREFERENCE RECENT 10),\n"
        "  history:     (RECALL events ABOUT $topic\n"
        "                 WHERE subject = $user_id RECENT 20),\n"
        "  knowledge:   (RECALL facts ABOUT $topic\n"
        "                 WHERE subject = $user_id RECENT 15),\n"
        "  tools:     (RECALL tools ABOUT $topic\n"
        "                 WHERE user_id = $user_id RECENT 10)\n"
        "BUDGET 4000 tokens\n"
        "FORMAT markdown\n"
        "WITH dedup, preference_enrichment, recency_weight(0.7)"},
      {"Conversation Resume",
       "Resume a conversation: user preferences, session history, topic facts, and recent tools",
       {"user_id", "session_id"},
       "ASSEMBLE \"Conversation Resume\" FROM\n"
        "  preferences: (RECALL facts WHERE subject = $user_id\n"
        "                 AND session_id = $session_id\n"
        "                 AND relation IS PREFERENCE RECENT 10),\n"
        "  conversation:(RECALL events WHERE subject = $user_id\n"
        "                 AND session_id = $session_id RECENT 30),\n"
        "  knowledge:   (RECALL facts WHERE subject = $user_id\n"
        "                 AND session_id = $session_id RECENT 15),\n"
        "  tools:     (RECALL tools WHERE user_id = $user_id\n"
        "                 AND session_id = $session_id RECENT 10)\n"
        "BUDGET 4000 tokens\n"
        "FORMAT markdown\n"
        "WITH dedup, recency_weight(0.8), annotate_relative_time"},
      {"User Profile Briefing",
       "User profile briefing: preferences, knowledge, active goals, and behavioral observations",
       {"user_id"},
       "ASSEMBLE \"User Profile\" FROM\n"
        "  preferences:  (RECALL facts WHERE subject = $user_id\n"
        "                  AND relation IS PREFERENCE RECENT 20),\n"
        "  consents:     (RECALL consents WHERE subject = $user_id RECENT 10),\n"
        "  goals:        (RECALL goals WHERE subject = $user_id\n"
        "                  AND goal_state = \"active\" RECENT 10),\n"
        "  observations: (RECALL observations WHERE subject = $user_id\n"
        "                  RECENT 15)\n"
        "BUDGET 3000 tokens\n"
        "FORMAT markdown\n"
        "WITH dedup, preference_enrichment, subject_affinity(0.8)"},
      {"Knowledge Researcher",
       "Deep research context: facts, reasoning chains, observations, and events with contradiction analysis",
       {"topic"},
       "ASSEMBLE \"Knowledge Research\" FROM\n"
        "  evidence:   (RECALL facts ABOUT $topic\n"
        "                WHERE confidence >= 0.6 RECENT 25),\n"
        "  analysis:   (RECALL reasonings ABOUT $topic RECENT 10),\n"
        "  field_notes:(RECALL observations ABOUT $topic RECENT 10),\n"
        "  timeline:   (RECALL events ABOUT $topic RECENT 10)\n"
        "BUDGET 5000 tokens\n"
        "FORMAT markdown\n"
        "WITH contradiction_detection, dedup, score_breakdown"},
      {"Task Executor",
       "Task execution context: goals, workflows, tools, errors, state, and constraints for agentic task runners",
       {"user_id"},
       "ASSEMBLE \"Task Execution Context\" FROM\n"
        "  goals:     (RECALL goals WHERE subject = $user_id\n"
        "               AND goal_state = \"active\" RECENT 10),\n"
        "  workflows: (RECALL workflows WHERE subject = $user_id RECENT 5),\n"
        "  tools:   (RECALL tools WHERE user_id = $user_id RECENT 20),\n"
        "  errors:    (RECALL tools WHERE user_id = $user_id\n"
        "               AND is_error = true RECENT 10),\n"
        "  state:     (RECALL states WHERE subject = $user_id RECENT 5),\n"
        "  constraints:(RECALL facts WHERE subject = $user_id\n"
        "               AND confidence >= 0.5 RECENT 10)\n"
        "BUDGET 5000 tokens\n"
        "FORMAT markdown\n"
        "WITH conflict_resolution, dedup, recency_weight(0.8)"},
      {"Meeting Debrief",
       "Meeting debrief: conversation events, decisions, action items, and goals from a session",
       {"user_id", "session_id"},
       "ASSEMBLE \"Meeting Debrief\" FROM\n"
        "  conversation:(RECALL events WHERE subject = $user_id\n"
        "                 AND session_id = $session_id RECENT 50),\n"
        "  decisions:   (RECALL consensuses WHERE subject = $user_id\n"
        "                 AND session_id = $session_id RECENT 10),\n"
        "  action_items:(RECALL tools WHERE user_id = $user_id\n"
        "                 AND session_id = $session_id RECENT 15),\n"
        "  goals:       (RECALL goals WHERE subject = $user_id\n"
        "                 AND session_id = $session_id RECENT 10)\n"
        "BUDGET 5000 tokens\n"
        "FORMAT markdown\n"
        "WITH dedup, annotate_relative_time, session_affinity(0.9)"},
      {"Recommendation Context",
       "Recommendation agent context: topic-scoped user preferences, interactions, observations, and knowledge",
       {"user_id", "topic"},
       "ASSEMBLE \"Recommendation Context\" FROM\n"
        "  preferences: (RECALL facts ABOUT $topic\n"
        "                 WHERE subject = $user_id\n"
        "                 AND relation IS PREFERENCE RECENT 20),\n"
        "  interactions:(RECALL events ABOUT $topic\n"
        "                 WHERE subject = $user_id RECENT 20),\n"
        "  observations:(RECALL observations ABOUT $topic\n"
        "                 WHERE subject = $user_id RECENT 15),\n"
        "  knowledge:   (RECALL facts ABOUT $topic\n"
        "                 WHERE subject = $user_id AND confidence >= 0.6 RECENT 15)\n"
        "BUDGET 4000 tokens\n"
        "FORMAT markdown\n"
        "WITH preference_enrichment, diversity(0.5), subject_affinity(0.8), dedup, recency_weight(0.6)"},
      {"Compliance Audit",
       "Compliance audit context: consents, data events, observations, and permissions for a user",
       {"user_id"},
       "ASSEMBLE \"Compliance Audit\" FROM\n"
        "  consents:      (RECALL consents WHERE subject = $user_id RECENT 20),\n"
        "  data_activity: (RECALL events WHERE subject = $user_id RECENT 20),\n"
        "  audit_notes:   (RECALL observations WHERE subject = $user_id\n"
        "                   RECENT 15),\n"
        "  permissions:   (RECALL facts WHERE subject = $user_id\n"
        "                   AND relation IS PERMISSION RECENT 10)\n"
        "BUDGET 4000 tokens\n"
        "FORMAT markdown\n"
        "WITH provenance, include_sources, annotate_relative_time, dedup"},
      {"Creative Collaborator",
       "Creative collaborator context: world facts, plot events, story state, narrative goals, and reasoning",
       {"topic"},
       "ASSEMBLE \"Creative Context\" FROM\n"
        "  world:     (RECALL facts ABOUT $topic RECENT 25),\n"
        "  plot:      (RECALL events ABOUT $topic RECENT 20),\n"
        "  state:     (RECALL states ABOUT $topic RECENT 5),\n"
        "  goals:     (RECALL goals ABOUT $topic\n"
        "               WHERE goal_state = \"active\" RECENT 10),\n"
        "  reasoning: (RECALL reasonings ABOUT $topic RECENT 10)\n"
        "BUDGET 5000 tokens\n"
        "FORMAT markdown\n"
        "WITH conflict_resolution, contradiction_detection, dedup"},
      {"Scoped Namespace Context",
       "Scoped namespace context: facts, events, tools, and state filtered by namespace for multi-tenant agents",
       {"namespace"},
       "ASSEMBLE \"Namespace Context\" FROM\n"
        "  knowledge:  (RECALL facts WHERE namespace = $namespace RECENT 20),\n"
        "  activity:   (RECALL events WHERE namespace = $namespace RECENT 15),\n"
        "  operations: (RECALL tools WHERE namespace = $namespace RECENT 10),\n"
        "  snapshots:  (RECALL states WHERE namespace = $namespace RECENT 5)\n"
        "BUDGET 4000 tokens\n"
        "FORMAT markdown\n"
        "WITH dedup, conflict_resolution, recency_weight(0.7)"},
      {"agent_context",
       "Default harness runtime context: harness definition (goal/workflow/tools), recent conversation Events, and rerank-filtered user facts scoped to the active query.",
       {"user", "def_ns", "query", "session_id"},
       "ASSEMBLE \"Agent Context\" FROM\n"
        "  goal:       (RECALL goals     WHERE namespace = $def_ns RECENT 1),\n"
        "  workflow:   (RECALL workflows WHERE namespace = $def_ns RECENT 1),\n"
        "  tools:      (RECALL tools   WHERE namespace = $def_ns LIMIT 20),\n"
        "  history:    (RECALL events    WHERE session_id = $session_id RECENT 12),\n"
        "  user_facts: (RECALL facts   ABOUT $query RECENT 8)\n"
        "BUDGET 4000 tokens\n"
        "FORMAT sml\n"
        "WITH dedup, conflict_resolution, rerank, provenance, session_affinity(0.9), recency_weight(0.7), min_score(0.55)"},
      {"Account 360 Context",
       "Account 360 context: latest account state, contacts, interactions, and open threads for a named account",
       {"account_id", "query"},
       "ASSEMBLE \"Account 360\" FROM\n"
        "  account:      (RECALL states WHERE subject = $account_id RECENT 1),\n"
        "  contacts:     (RECALL states ABOUT $query\n"
        "                 WHERE tags CONTAINS \"account\" AND subject = $account_id RECENT 10),\n"
        "  interactions: (RECALL events WHERE subject = $account_id RECENT 20),\n"
        "  threads:      (RECALL states ABOUT $query\n"
        "                 WHERE tags CONTAINS \"thread\" AND subject = $account_id RECENT 10)\n"
        "BUDGET 5000 tokens\n"
        "FORMAT markdown\n"
        "WITH dedup, recency_weight(0.8), provenance, rerank, min_score(0.4)"},
      {"Meeting Context",
       "Meeting context: meeting event, decisions, active action items, and discussion topics",
       {"meeting_id", "query"},
       "ASSEMBLE \"Meeting Context\" FROM\n"
        "  meeting:    (RECALL events WHERE subject = $meeting_id RECENT 1),\n"
        "  decisions:  (RECALL states WHERE subject = $meeting_id RECENT 20),\n"
        "  actions:    (RECALL goals WHERE subject = $meeting_id\n"
        "               AND goal_state = \"active\" RECENT 20),\n"
        "  topics:     (RECALL observations ABOUT $query\n"
        "               WHERE subject = $meeting_id RECENT 15)\n"
        "BUDGET 5000 tokens\n"
        "FORMAT markdown\n"
        "WITH dedup, recency_weight(0.7), provenance, rerank"},
      {"Meeting Cross Query",
       "Cross-meeting search: decisions, active goals, and meeting events matching a query",
       {"user", "query"},
       "ASSEMBLE \"Meeting Search\" FROM\n"
        "  decisions:    (RECALL states ABOUT $query RECENT 25),\n"
        "  actions:      (RECALL goals ABOUT $query\n"
        "                 WHERE goal_state = \"active\" RECENT 15),\n"
        "  meetings:     (RECALL events ABOUT $query RECENT 10)\n"
        "BUDGET 4000 tokens\n"
        "FORMAT markdown\n"
        "WITH dedup, contradiction_detection, provenance, rerank, min_score(0.5)"},
      {"Support CoPilot Context",
       "Support co-pilot context: KB articles, resolved tickets, and runbooks for a support query",
       {"query"},
       "ASSEMBLE \"Support Context\" FROM\n"
        "  kb_articles:    (RECALL facts ABOUT $query\n"
        "                   WHERE relation = \"documents\" RECENT 15),\n"
        "  resolved:       (RECALL events ABOUT $query\n"
        "                   WHERE tags CONTAINS \"resolved\" RECENT 10),\n"
        "  runbooks:       (RECALL workflows ABOUT $query RECENT 5)\n"
        "BUDGET 5000 tokens\n"
        "FORMAT markdown\n"
        "WITH dedup, recency_weight(0.6), provenance, rerank, score_breakdown, min_score(0.45)"},
      {"Sales Playbook Context",
       "Sales playbook context: competitor profiles, objection counters, case studies, and pricing for battlecard generation",
       {"competitor", "industry", "query"},
       "ASSEMBLE \"Sales Playbook\" FROM\n"
        "  competitor:   (RECALL states ABOUT $competitor RECENT 3),\n"
        "  objections:   (RECALL facts ABOUT $query\n"
        "                 WHERE relation = \"countered-by\" RECENT 15),\n"
        "  cases:        (RECALL facts ABOUT $industry\n"
        "                 WHERE relation = \"demonstrated\" RECENT 10),\n"
        "  pricing:      (RECALL states ABOUT $query\n"
        "                 WHERE tags CONTAINS \"pricing\" RECENT 5)\n"
        "BUDGET 5000 tokens\n"
        "FORMAT markdown\n"
        "WITH dedup, provenance, rerank, diversity(0.5), min_score(0.4)"},
      {"Policy Library Context",
       "Policy library context: active policies and user-scoped exceptions for policy questions",
       {"user", "query"},
       "ASSEMBLE \"Policy Context\" FROM\n"
        "  policies:    (RECALL states ABOUT $query\n"
        "                WHERE tags CONTAINS \"active\" RECENT 10),\n"
        "  exceptions:  (RECALL consents WHERE subject = $user RECENT 10)\n"
        "BUDGET 4000 tokens\n"
        "FORMAT markdown\n"
        "WITH dedup, provenance, rerank, include_sources, min_score(0.5)"},
      {"RFP Questionnaire Context",
       "RFP questionnaire context: existing QA pairs and compliance controls for questionnaire answering",
       {"query"},
       "ASSEMBLE \"RFP Context\" FROM\n"
        "  qa_pairs:   (RECALL facts ABOUT $query\n"
        "               WHERE relation = \"answered-by\" RECENT 15),\n"
        "  controls:   (RECALL states ABOUT $query\n"
        "               WHERE tags CONTAINS \"control\" RECENT 10)\n"
        "BUDGET 4000 tokens\n"
        "FORMAT markdown\n"
        "WITH dedup, provenance, rerank, score_breakdown, recency_weight(0.6), min_score(0.45)"},
  }};
  // Hands back a reference to the one static table, so repeated calls copy nothing and entries
  // keep their addresses and order until static objects are destroyed at program exit. The name,
  // description, parameter and body views point at string literals, which live for the whole
  // program, so a copied view stays valid even apart from the table. The table is const: a caller
  // that wants to alter a query has to work on its own copy of the entry.
  return queries;
}

}  // namespace orrindb_cal
