// The "web_search" tool: current information from a public web search service that needs
// no account. An instant-answer JSON request gives an optional summary; a light result page
// (and a full HTML page only when the light one yields nothing) gives the sources, read with
// fixed regular expressions. The model gets plain text: the summary, then numbered Markdown
// links with snippets. Only http and https links are handed on.
//
// Network trouble, rate limits and changed pages never fail a request step; they only mean
// no answer or no hits from it. Each request is limited to 30 seconds.
//
// Thread safety: free functions and an immutable endpoint record; any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "harness/tools/registry.h"

namespace harness::tools {

struct SearchHit {
  std::string title;
  std::string url;
  std::string snippet;
};

// The service's three base addresses (tests point them at loopback).
struct WebSearchEndpoints {
  std::string answer = "https://api.duckduckgo.com";
  std::string lite = "https://lite.duckduckgo.com";
  std::string html = "https://html.duckduckgo.com";
};

void RegisterWebSearch(Registry& registry, WebSearchEndpoints endpoints = {});

struct WebSearchResult {
  std::string answer;  // empty when none was found
  std::vector<SearchHit> hits;
};
// Runs the first four queries in order, merging their hits (first hit for an address wins).
quillo::base::Result<WebSearchResult> WebSearch(const quillo::base::Context& ctx, const std::vector<std::string>& queries,
                                                const WebSearchEndpoints& endpoints);

// A result link as the model may see it, or empty: redirect links are unwrapped, ad links
// and anything but http and https dropped.
std::string CleanResultURL(std::string_view raw);
// Tags removed, the usual character references replaced in one pass, trimmed.
std::string HtmlText(std::string_view fragment);
// At most n characters, else the first n and "…".
std::string ClipRunes(std::string_view text, std::size_t n);

}  // namespace harness::tools
