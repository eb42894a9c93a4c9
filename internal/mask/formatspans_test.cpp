/*
 * Checks on short literal texts that the finders cut the right stretches and label them with the
 * right key, layer, group, user and pointer. Spans carry byte offsets, so results are rendered
 * back against the text they were found in before comparison. A format finder gets its rule as an
 * argument, while a secret-file rule refers to its format by name, so those tests first build an
 * engine whose catalog holds that format. Helpers that need no engine, such as pattern matching,
 * pointer escaping, comment ranges and prose dropping, are tested alone with hand-built fields and
 * spans.
 */
#include "internal/mask/formatspans.h"

#include <gtest/gtest.h>

namespace halvarine::mask {
namespace {

using strings = std::vector<std::string>;

// Each span as "key=value".
strings render(std::string_view text, const std::vector<span>& spans) {
  // The offsets are half-open, so the length is e - s. The text must be the one the spans were
  // computed from, or the cut is wrong or substr throws.
  strings out;
  for (const auto& s : spans) out.push_back(s.key + "=" + std::string(text.substr(s.s, s.e - s.s)));
  return out;
}

// The parser name doubles as the rule's id, so a secret-file rule can name the format by it. The
// id is copied first because the move leaves the argument unspecified.
formatRule rule(std::string parser) {
  formatRule r;
  r.id = parser;
  r.parser = std::move(parser);
  return r;
}

std::shared_ptr<const Engine> engineWith(std::vector<formatRule> formats) {
  auto cat = std::make_shared<Catalog>();
  cat->formats = std::move(formats);
  return New(cat, nullptr);
}

TEST(FormatSpans, NameValueSiblings) {
  auto e = New(nullptr, nullptr);
  formatRule json = rule("json");
  std::string text = R"([{"name":"db_password","value":"hunter2x"}])";
  // The key comes from the "name" sibling, but the span and its pointer are those of the "value"
  // field: array element 0, then value.
  auto spans = formatSpans(*e, text, &json);
  ASSERT_EQ(render(text, spans), (strings{"db_password=hunter2x"}));
  EXPECT_EQ(spans[0].pointer, "/0/value");
  EXPECT_EQ(spans[0].layer, layerName);
  // A name that follows its value is not paired.
  std::string after = R"({"value":"hunter2x","name":"db_password"})";
  EXPECT_TRUE(formatSpans(*e, after, &json).empty());
}

TEST(FormatSpans, SecretNamesInStructuredFiles) {
  auto e = New(nullptr, nullptr);
  formatRule yaml = rule("yaml");
  // The rule's references are expected to travel unchanged into each span's refs.
  yaml.params.references = {"env"};
  std::string text = "db:\n  user: sa\n  password: Xy7-secret-9\n  port: 5432\n";
  // The user "sa" comes from the sibling field under the same parent, db. The port and the user
  // yield no spans of their own.
  auto spans = formatSpans(*e, text, &yaml);
  ASSERT_EQ(render(text, spans), (strings{"password=Xy7-secret-9"}));
  EXPECT_EQ(spans[0].pointer, "/db/password");
  EXPECT_EQ(spans[0].user, "sa");
  EXPECT_EQ(spans[0].refs, (strings{"env"}));
  EXPECT_EQ(spans[0].conf, "medium");
  // The line parser gives no pointer.
  std::string ini = "password = Xy7-secret-9\n";
  auto line = formatSpans(*e, ini, nullptr);
  // The size is asserted, not merely expected, because the next check indexes the first element.
  ASSERT_EQ(line.size(), 1u);
  EXPECT_TRUE(line[0].pointer.empty());
}

// Each argument list as a format of directive lines reads it (any name-shaped argument may name
// the value, which is the rest of the line) and as the generic directive-line finder does (the
// first argument after header action words, or a later one with the argument after it alone,
// and only a name written as an identifier, so that prose stays in clear; "auth" takes a
// user, a colon and a password).
TEST(DirectiveArgSpans, AnyArgumentOrTheFirst) {
  auto e = New(nullptr, nullptr);
  // "any" is the result expected of directiveArgSpans and "first" that of leadingArgSpans. For
  // "admin insecure-password Hp7Xq2 groups ops" the former takes everything after the name,
  // "Hp7Xq2 groups ops", and the latter only "Hp7Xq2". For "secret here" the latter finds nothing,
  // since a plain lower-case word is not written as an identifier.
  struct tc {
    std::string args;
    strings any;
    strings first;
  } cases[] = {
      {"10.0.0.1 password s3cr3tValue", {"password=s3cr3tValue"}, {}},
      {"10.0.0.1 password", {}, {}},
      {"10.0.0.1 password \"quoted value\";", {"password=quoted value"}, {}},
      {"'a b' secret=x password v2 token v3", {"password=v2 token v3"}, {}},
      {"user bob", {}, {}},
      {"DB_PASSWORD Ap7Bx4Lc9Rm2", {"DB_RUPHQFWU=Nr7Fn0Iv3Ie8"}, {"DB_RUPHQFWU=Nr7Fn0Iv3Ie8"}},
      {"X-Api-Key \"Ng9Tc3Wq6Rm8\";", {"X-Api-Key=Ng9Tc3Wq6Rm8"}, {"X-Api-Key=Ng9Tc3Wq6Rm8"}},
      {"set X-Api-Key Rh6Mv3Qx8Lt2", {"X-Api-Key=Rh6Mv3Qx8Lt2"}, {"X-Api-Key=Rh6Mv3Qx8Lt2"}},
      {"always set X-Auth-Token Hd2Wn9Kp5Rz7", {"X-Auth-Token=Hd2Wn9Kp5Rz7"}, {"X-Auth-Token=Hd2Wn9Kp5Rz7"}},
      {"set always add X-Auth-Token Hd2Wn9Kp5Rz7", {"X-Auth-Token=Hd2Wn9Kp5Rz7"}, {"X-Auth-Token=Hd2Wn9Kp5Rz7"}},
      {"Host backend.internal", {}, {}},
      {"X-Frame-Options SAMEORIGIN", {}, {}},
      {"DB_PASSWORD", {}, {}},
      {"set DB_PASSWORD", {}, {}},
      {"DB_PASSWORD \"\"", {}, {}},
      {"secret here", {"secret=here"}, {}},
      {"10.0.0.1 DB_PASSWORD v", {"DB_PASSWORD=v"}, {"DB_PASSWORD=v"}},
      {"admin insecure-password Hp7Xq2 groups ops",
       {"insecure-password=Hp7Xq2 groups ops"},
       {"insecure-password=Hp7Xq2"}},
      {"auth ops:Hp8Wz3", {}, {"auth=Hp8Wz3"}},
      {"auth https://x:y@h", {}, {}},
      // A declaration with blanks around its sign: the literal after the sign, never the sign.
      {"let dbPassword = \"Xq4Lm8\";", {"dbPassword=Xq4Lm8"}, {"dbPassword=Xq4Lm8"}},
      {"const dbPassword = process.env.DB_PASSWORD || 'Xq5Ln9'", {"dbPassword=Xq5Ln9"}, {"dbPassword=Xq5Ln9"}},
      {"const dbPassword = process.env.DB_PASSWORD", {}, {}},
      // An operator after a name is never its value.
      {"const x = process.env.DB_PASSWORD || y", {}, {}},
  };
  // Both finders get the whole string as their range, so offsets in the spans are offsets in args
  // and can be rendered directly.
  for (const auto& c : cases) {
    EXPECT_EQ(render(c.args, directiveArgSpans(*e, c.args, 0, c.args.size())), c.any) << c.args;
    EXPECT_EQ(render(c.args, leadingArgSpans(*e, c.args, 0, c.args.size(), "low")), c.first) << c.args;
  }

  // Through a field: a directive whose own name is secret is judged by its name alone.
  formatRule directive = rule("lines");
  // This key style is what makes fieldSpans look for a secret name among the arguments when the
  // directive's own name, here auth, is not one.
  directive.params.keyStyle = "directive";
  std::string text = "auth 10.0.0.1 password s3cr3tValue";
  // The value starts at byte 5, just after "auth ", and runs to the end of the line.
  field f{"auth", {}, 5, text.size(), {}, {}};
  EXPECT_EQ(render(text, fieldSpans(*e, text, &directive, false, f)), (strings{"password=s3cr3tValue"}));
  // With a secret name on the same range, the arguments are not searched: the whole value becomes
  // the span, including the address and the inner word "password".
  field secret{"password", {}, 5, text.size(), {}, {}};
  EXPECT_EQ(render(text, fieldSpans(*e, text, &directive, false, secret)),
            (strings{"password=10.0.0.1 password s3cr3tValue"}));
}

TEST(ArgTokens, Quotes) {
  std::string t = R"( a "b \" c" 'd e' "open)";
  // The token [3, 11) runs past the escaped quote at byte 7 to the closing one at byte 10. The
  // last token has no closing quote and extends to the end of the text.
  std::vector<std::pair<size_t, size_t>> want{{1, 2}, {3, 11}, {12, 17}, {18, t.size()}};
  EXPECT_EQ(argTokens(t, 0, t.size()), want);
}

TEST(HexPassword, Forms) {
  const std::string hex40(40, 'a');
  span pw;
  pw.group = "password";
  // Blanks and quotes around the 40 digits do not hide the hash shape. The change applies only to
  // the password group.
  span got = hexPassword(" '" + hex40 + "' ", pw);
  EXPECT_EQ(got.kind, "plaintext");
  EXPECT_EQ(got.conf, "low");
  span verifier = pw;
  // A span already marked as a verifier keeps its empty kind, because there a hash is what the
  // field is expected to hold.
  verifier.verifier = true;
  EXPECT_EQ(hexPassword(hex40, verifier).kind, "");
  span token = pw;
  token.group = "token";
  EXPECT_EQ(hexPassword(hex40, token).kind, "");
  // One digit more than 40 is no longer a hash length, so the span comes back unchanged.
  EXPECT_EQ(hexPassword(std::string(41, 'a'), pw).kind, "");
}

TEST(NarrowToPatterns, PartialPatternWins) {
  span whole, part, other;
  whole.s = 0, whole.e = 10, whole.key = "whole";
  part.s = 2, part.e = 5, part.key = "part";
  other.s = 11, other.e = 12, other.key = "other";
  // The last member marks this as a pattern field over [2, 5). The span "whole", [0, 10), encloses
  // that range and is longer, so it goes; "part" has exactly that range and stays; "other" lies
  // outside it.
  std::vector<field> fields{{"k", {}, 2, 5, {}, "token"}};
  auto kept = narrowToPatterns({whole, part, other}, fields);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].key, "part");
  EXPECT_EQ(kept[1].key, "other");
  // Without a pattern the same field narrows nothing, and the long span survives.
  EXPECT_EQ(narrowToPatterns({whole}, {{"k", {}, 2, 5, {}, {}}}).size(), 1u);
}

TEST(SecretFileSpans, WholeFile) {
  auto e = New(nullptr, nullptr);
  secretFileRule r;
  r.id = "vault-token";
  std::string text = " \n\tJustOneOpaqueThing \r\n";
  // A rule without a format makes the entire text one value, trimmed of surrounding blanks and
  // line ends, with the rule's id as its key.
  auto spans = secretFileSpans(*e, text, r);
  ASSERT_EQ(render(text, spans), (strings{"vault-token=JustOneOpaqueThing"}));
  EXPECT_EQ(spans[0].layer, layerSecretFile);
  EXPECT_EQ(spans[0].group, "unknown");
  EXPECT_TRUE(secretFileSpans(*e, " \r\n\t", r).empty());
  // The whole-file value has no parent path, so a section limit can never be met and nothing is
  // marked.
  r.match.sections = {"db"};
  EXPECT_TRUE(secretFileSpans(*e, text, r).empty());
}

TEST(SecretFileSpans, SectionsAndDesignations) {
  auto e = engineWith({rule("yaml"), rule("xml")});
  secretFileRule r;
  r.id = "app";
  r.format = "yaml";
  r.match.sections = {"DB"};
  // The malformed pattern "[" must match nothing and must not disturb the pattern beside it.
  r.secretKeys = {"host", "["};
  std::string text = "db:\n  host: h1\n  password: pw-in-db-1\nother:\n  host: h2\n  password: pw-other-1\n";
  // Sections limit what the rule designates, not what is found by name. The host under db is
  // designated and the one under other is not, while the password under other is still found, at
  // layerName instead of layerSecretFile.
  auto spans = secretFileSpans(*e, text, r);
  EXPECT_EQ(render(text, spans), (strings{"host=h1", "password=pw-in-db-1", "password=pw-other-1"}));
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(spans[0].layer, layerSecretFile);
  EXPECT_EQ(spans[0].group, "unknown");
  EXPECT_EQ(spans[0].pointer, "/db/host");
  EXPECT_EQ(spans[1].layer, layerSecretFile);
  EXPECT_EQ(spans[2].layer, layerName);

  // A section pattern designates every field beneath it.
  secretFileRule all;
  // No sections are set here, so the pattern applies everywhere; db's password appears only
  // because of its name, and db's host stays in clear.
  all.format = "yaml";
  all.secretKeys = {"other"};
  EXPECT_EQ(render(text, secretFileSpans(*e, text, all)),
            (strings{"password=pw-in-db-1", "host=h2", "password=pw-other-1"}));

  // Connection strings and openings of nested structures are left to the nested finders.
  std::string nested = "a: Server=h;Password=p;\nb: {\nc: plain\n";
  // The true argument marks every field secret, yet only "plain" remains: the connection string in
  // a and the lone brace in b are passed over.
  secretFileRule every;
  every.format = "yaml";
  EXPECT_EQ(render(nested, secretFileSpans(*e, nested, every, true)), (strings{"c=plain"}));
}

TEST(SecretFileSpans, HashFieldsAndColumns) {
  formatRule table = rule("lines");
  table.params.separators = {":"};
  auto e = engineWith({table});
  secretFileRule r;
  r.format = "lines";
  // Columns count from one: alice is column 1, the digits are column 2 and x is column 3, which is
  // not designated.
  r.secretColumns = {2};
  // The pattern "2" matches the generated name col2 and makes the span a verifier. That is why the
  // 40 hexadecimal digits keep an empty kind instead of becoming a low-confidence plaintext.
  r.hashFields = {"2"};
  std::string text = "alice:" + std::string(40, 'b') + ":x\n";
  auto spans = secretFileSpans(*e, text, r);
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].key, "col2");
  EXPECT_TRUE(spans[0].verifier);
  EXPECT_EQ(spans[0].ctx, "shadow");
  EXPECT_EQ(spans[0].kind, "");
}

TEST(SecretFileSpans, BuiltinSectionsKeepSettings) {
  auto e = engineWith({rule("xml")});
  secretFileRule r;
  r.format = "xml";
  // Both attributes match this key, but the one on machineKey names an algorithm and must stay
  // readable, so only the one on the other element is masked.
  r.secretKeys = {"validation"};
  std::string text = R"(<configuration><machineKey validation="SHA1"/><other validation="SHA1"/></configuration>)";
  auto spans = secretFileSpans(*e, text, r);
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].pointer, "/configuration/other/validation");
}

TEST(KeyMatches, Candidates) {
  // Patterns are tried against the name alone, the path from its root down, and the full path with
  // the name, joined by dots or colons. Hence "db" and "db.main" match, but "main" does not, as it
  // is neither the name nor a path from the root. Patterns are folded too, so "DB.MAIN.HOST"
  // matches.
  field f{"Host", {"DB", "Main"}, 0, 0, {}, {}};
  struct tc {
    std::string pattern;
    bool want;
  } cases[] = {
      {"host", true},  {"db", true}, {"db.main", true},  {"db:main:host", true}, {"d?.*.host", true},
      {"main", false}, {"[", false}, {"db/main", false}, {"DB.MAIN.HOST", true},
  };
  for (const auto& c : cases) EXPECT_EQ(keyMatches({c.pattern}, f), c.want) << c.pattern;
  EXPECT_TRUE(keyMatches({"2"}, field{"col2", {}, 0, 0, {}, {}}));
  // An empty pattern list matches nothing, the reverse of an empty section list, which admits
  // every field.
  EXPECT_FALSE(keyMatches({}, f));
}

TEST(InSections, FoldedPathComponents) {
  field f{"password", {"Db", "x"}, 0, 0, {}, {}};
  EXPECT_TRUE(inSections({}, f));
  EXPECT_TRUE(inSections({"DB"}, f));
  // Only the parent path counts, so the field's own name does not satisfy a section.
  EXPECT_FALSE(inSections({"password"}, f));
}

TEST(Pointer, Escaping) {
  EXPECT_EQ(pointerOf("a/b", {"x~y"}), "/x~0y/a~1b");
  // The tilde has to be escaped first. In the other order "~/" would become "~~1" and then
  // "~0~01", which decodes to a different name.
  EXPECT_EQ(pointerEscape("~/"), "~0~1");
  EXPECT_EQ(pointerOf("k", {}), "/k");
}

TEST(DropCommentProse, SentenceAfterColon) {
  std::string text = "# password: is what you set below\n# password: s3cr3t\nkey: value\n";
  // Takes the first occurrence of the word, so each word passed in must not appear earlier in the
  // text.
  auto at = [&](std::string_view word, Layer layer) {
    span s;
    s.s = text.find(word);
    s.e = s.s + word.size();
    s.layer = layer;
    s.key = std::string(word);
    return s;
  };
  // "is" goes because more words follow it in a comment line. "s3cr3t" ends its line, so it reads
  // as a value, and "value" is not in a comment at all.
  auto kept = dropCommentProse(text, {at("is", layerName), at("s3cr3t", layerName), at("value", layerName)}, {"#"});
  EXPECT_EQ(render(text, kept), (strings{"s3cr3t=s3cr3t", "value=value"}));
  // Only name-based spans are open to doubt: one found by its shape stays even in a sentence.
  EXPECT_EQ(dropCommentProse(text, {at("is", layerShape)}, {"#"}).size(), 1u);
  // With no comment prefixes no line counts as a comment, so nothing is dropped.
  EXPECT_EQ(dropCommentProse(text, {at("is", layerName)}, {}).size(), 1u);
}

// A commented-out credential followed by a remark is still a credential; a word of prose after
// the same colon is not.
TEST(DropCommentProse, CredentialWithARemark) {
  std::string text =
      "# password: Winter2024! (rotated monthly)\n# password: change it monthly\n"
      "# token: see-the-wiki for it\n# api_key: aB3dE6gH9 (staging)\n";
  auto at = [&](std::string_view word) {
    span s;
    s.s = text.find(word);
    s.e = s.s + word.size();
    s.layer = layerName;
    s.key = std::string(word);
    return s;
  };
  // All four words are followed by more text, so the value itself decides: "Winter2024!" and
  // "aB3dE6gH9" hold digits, while "change" and "see-the-wiki" read as prose.
  auto kept = dropCommentProse(text, {at("Winter2024!"), at("change"), at("see-the-wiki"), at("aB3dE6gH9")}, {"#"});
  EXPECT_EQ(render(text, kept), (strings{"Winter2024!=Winter2024!", "aB3dE6gH9=aB3dE6gH9"}));
}

TEST(CredentialLike, Values) {
  // "x9" has a digit but is under six bytes, and "Rotate" has its only capital in first place.
  // Hyphens do not count as symbols, or "see-the-wiki" would pass, and the URL fails despite its
  // digit.
  struct tc {
    std::string v;
    bool want;
  } cases[] = {{"Winter2024!", true},   {"aB3dE6", true}, {"hunter", false},           {"Rotate", false},
               {"see-the-wiki", false}, {"x9", false},    {"https://vault/x1", false}, {"McSecret", true}};
  for (const auto& c : cases) EXPECT_EQ(credentialLike(c.v), c.want) << c.v;
}

TEST(CommentRanges, ByParser) {
  formatRule xml = rule("xml"), json = rule("json"), yaml = rule("yaml"), ini = rule("ini");
  ini.params.comment = {";"};
  yaml.params.comment = {";"};
  std::string x = "<a/><!-- c --><b/><!-- open";
  // An unclosed XML comment runs to the end of the text, so the second range starts at byte 18 and
  // covers the rest.
  EXPECT_EQ(commentRanges(x, &xml), (rangeList{{4, 14}, {18, x.size()}}));
  EXPECT_TRUE(commentRanges("# x\n", &json).empty());
  std::string t = "# one\n; two\nk=v\n";
  // YAML comments start with "#" whatever prefixes the rule lists, so the ";" line is not a range.
  // Ranges stop before the newline.
  EXPECT_EQ(commentRanges(t, &yaml), (rangeList{{0, 5}}));
  EXPECT_EQ(commentRanges(t, &ini), (rangeList{{6, 11}}));
  EXPECT_EQ(commentRanges(t, nullptr), (rangeList{{0, 5}}));
  ini.params.comment.clear();
  // A rule with no prefixes has no comments; the "#" default applies only when there is no rule.
  EXPECT_TRUE(commentRanges(t, &ini).empty());
}

TEST(InRanges, Stretches) {
  // Ends are exclusive, so [1, 5) fits in the first range. A stretch must lie within a single
  // range: [4, 11) touches both and is refused for the gap between them.
  rangeList r{{0, 5}, {10, 20}};
  EXPECT_TRUE(inRanges(r, 1, 5));
  EXPECT_TRUE(inRanges(r, 10, 20));
  EXPECT_FALSE(inRanges(r, 4, 11));
  EXPECT_FALSE(inRanges(r, 6, 8));
  EXPECT_FALSE(inRanges(r, 19, 21));
  // With no ranges even an empty stretch is not held.
  EXPECT_FALSE(inRanges({}, 0, 0));
}

TEST(CryptTableSpans, Lines) {
  std::string text =
      "alice:$apr1$saltsalt$x78Y39ym2RjUNQHTLgwHz/\n:$apr1$saltsalt$x78Y39ym2RjUNQHTLgwHz/\nbob:notahash\n";
  auto spans = cryptTableSpans(text);
  // The second line has a valid hash but no user before the colon, so it yields nothing and
  // spans[1] belongs to bob.
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(text.substr(spans[0].s, spans[0].e - spans[0].s), "$apr1$saltsalt$x78Y39ym2RjUNQHTLgwHz/");
  EXPECT_EQ(spans[0].user, "alice");
  EXPECT_EQ(spans[0].layer, layerShape);
  EXPECT_TRUE(spans[0].recognized);
  EXPECT_EQ(spans[0].kind, "hash");
  EXPECT_FALSE(spans[0].algorithm.empty());
  // Apache on Windows takes a plain password in the second field: it is masked by its place.
  EXPECT_EQ(text.substr(spans[1].s, spans[1].e - spans[1].s), "notahash");
  EXPECT_EQ(spans[1].user, "bob");
  EXPECT_EQ(spans[1].layer, layerName);
  EXPECT_EQ(spans[1].group, "password");
  EXPECT_FALSE(spans[1].recognized);
}

}  // namespace
}  // namespace halvarine::mask
