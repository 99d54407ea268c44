// ast: code-structure extraction. A source text and its language go in, what the text declares
// and imports comes out (code_structure.h), read with the tree-sitter grammar of that language
// (grammars.h). Each language's extractor is a file of its own under languages/ (declared in
// languages/extractors.h) that says only what differs; dispatch.h hands a tree to it, and
// node_helpers.h and languages/text_rules.h hold what the extractors share.
//
// Face: what the other components include (scripts/include-graph.py faces holds them to it).
//   ast/parse_code_structure.h
#pragma once
