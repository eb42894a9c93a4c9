// Masking keeps a file's syntax: every JSON, XML and YAML file of the whole-file leak corpus
// that parses before masking parses after it, read at its own path and at paths that give it a
// built-in format, with and without a catalog; and a value that is empty gets no placeholder.
#include <filesystem>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>
#include <pugixml.hpp>
#include <yaml.h>

#include "internal/base/testing/testutil.h"
#include "internal/mask/fileas.h"
#include "internal/mask/leak_testutil.h"
#include "internal/mask/obs.h"

namespace halvarine::mask {
namespace {

namespace fs = std::filesystem;

// The parser's complaint about the text, or the empty text when it parses.
std::string parseError(std::string_view kind, const std::string& text) {
  if (kind == "json") {
    boost::system::error_code ec;
    (void)boost::json::parse(text, ec);
    return ec ? ec.message() : "";
  }
  if (kind == "xml") {
    pugi::xml_document doc;
    pugi::xml_parse_result r = doc.load_buffer(text.data(), text.size());
    return r ? "" : r.description();
  }
  yaml_parser_t parser;
  yaml_parser_initialize(&parser);
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  std::string err;
  for (bool done = false; !done;) {
    yaml_event_t ev;
    if (!yaml_parser_parse(&parser, &ev)) {
      err = parser.problem ? parser.problem : "yaml error";
      break;
    }
    done = ev.type == YAML_STREAM_END_EVENT;
    yaml_event_delete(&ev);
  }
  yaml_parser_delete(&parser);
  return err;
}

std::string kindOf(const fs::path& p) {
  std::string ext = p.extension().string();
  if (ext == ".json" || ext == ".tfstate") return "json";
  if (ext == ".xml" || ext == ".config") return "xml";
  if (ext == ".yaml" || ext == ".yml") return "yaml";
  return "";
}

std::shared_ptr<const Engine> formatCatalog() {
  auto cat = std::make_shared<Catalog>();
  cat->words = {"signing key"};
  for (auto [parser, exts] : {std::pair<std::string, std::vector<std::string>>{"xml", {"config", "xml"}},
                              {"json", {"json", "tfstate"}},
                              {"yaml", {"yaml", "yml"}}}) {
    formatRule r;
    r.id = parser;
    r.parser = parser;
    r.detect.extensions = exts;
    cat->formats.push_back(r);
  }
  return New(cat, nullptr);
}

TEST(MaskedSyntax, StructuredFilesStillParse) {
  size_t checked = 0;
  const fs::path root = fs::path(HALVARINE_SOURCE_DIR) / "internal/mask/testdata";
  for (const auto& e : {New(nullptr, nullptr), formatCatalog()}) {
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      const std::string kind = kindOf(entry.path());
      if (!entry.is_regular_file() || kind.empty()) continue;
      const std::string text = leaktest::unmark(halvarine::testutil::readFile(entry.path()), "SKC").text;
      if (!parseError(kind, text).empty()) continue;  // a corpus file that does not parse to begin with
      Obs o = e->Begin({});
      fileResult r = FileAs(o, 0, "/srv/app/" + entry.path().filename().string(), text, "", false);
      EXPECT_EQ(parseError(kind, r.text), "") << entry.path().filename() << (e->cat ? " (catalog)" : "") << "\n"
                                              << r.text;
      ++checked;
    }
  }
  EXPECT_GT(checked, 20u) << "the corpus must have been read";
}

// The forms that broke a structured file: a placeholder that begins a bare YAML scalar (an
// alias), a bare JSON token under a secret name, a secret key that is the parent of what
// follows, nulls and empty values.
TEST(MaskedSyntax, BareScalarsParentsAndEmptyValues) {
  struct tc {
    std::string path, text, want;
  } cases[] = {
      {"/srv/a.yml", "db:\n  password: Pw1x\n  token: 'Tk2'\n",
       "db:\n  password: \"***KYV:m1***\"\n  token: '***KYV:m2***'\n"},
      {"/srv/a.yml", "- Pw1x\n- name: api_token\n  value: Tk9z\n",
       "- Pw1x\n- name: api_token\n  value: \"***KYV:m1***\"\n"},
      {"/srv/a.yml", "password:\n  secretKeyRef:\n    key: password\n",
       "password:\n  secretKeyRef:\n    key: password\n"},
      {"/srv/a.yml", "password: ~\ntoken: null\nsecret: ''\n", "password: ~\ntoken: null\nsecret: ''\n"},
      {"/srv/a.json", R"({"db_password": 712345, "token": null, "secret": ""})",
       R"({"db_password": "***KYV:m1***", "token": null, "secret": ""})"},
      {"/srv/.env", "DB_PASSWORD=\nAPI_TOKEN=T0k3n\n", "DB_PASSWORD=\nAPI_TOKEN=***KYV:m1***\n"},
  };
  for (const auto& c : cases) {
    Obs o = New(nullptr, nullptr)->Begin({});
    EXPECT_EQ(FileAs(o, 0, c.path, c.text, "", false).text, c.want) << c.text;
  }
}

}  // namespace
}  // namespace halvarine::mask
