// registry-admin as an operator runs it: each command's output byte for
// byte, its exit status, and its usage errors. The tree is made through
// the engine; the program (the Windows one under Wine when
// REGISTRY_TEST_ADMIN_PROGRAM names it) works on it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/host.h"
#include "storage/reg_storage.h"
#include "support/cgi_response.h"
#include "support/storage_fixture.h"
#include "support/test_support.h"
#include "support/tree_builder.h"

using namespace testing_support;

namespace {

std::string admin_program() {
  const char* p = std::getenv("REGISTRY_TEST_ADMIN_PROGRAM");
  return p != nullptr && p[0] != '\0' ? p : REGISTRY_ADMIN_PATH;
}

// The Windows program under Wine: the system words its errors its own way
// and has no owners to keep.
bool emulated() { return std::getenv("REGISTRY_TEST_EMULATOR") != nullptr; }

// Windows programs end their lines with CR LF on standard streams.
ProcessResult plain_lines(ProcessResult r) {
  for (std::string* s : {&r.out, &r.err}) {
    for (size_t at = s->find("\r\n"); at != std::string::npos; at = s->find("\r\n", at)) s->erase(at, 1);
  }
  return r;
}

// The message and the system's word for the error after it: the word
// itself on Linux, any word under Wine.
void expect_error_line(const std::string& err, const std::string& message, const std::string& system_word) {
  if (emulated()) {
    EXPECT_EQ(err.substr(0, message.size() + 2), message + ": ") << err;
    EXPECT_GT(err.size(), message.size() + 3) << err;
  } else {
    EXPECT_EQ(err, message + ": " + system_word + "\n");
  }
}

class Admin : public FreshStorage, public TreeBuilder {
 protected:
  ProcessResult admin(const std::vector<std::string>& args) {
    reg_storage_cleanup();  // the program has the tree to itself
    ProcessResult r = run_program(admin_program(), args, {{"REGISTRY_STORAGE_ROOT", root}}, tmp.path());
    EXPECT_EQ(reg_storage_init(root.c_str()), 0);
    // Windows programs end their lines with CR LF on standard streams.
    for (std::string* s : {&r.out, &r.err}) {
      for (size_t at = s->find("\r\n"); at != std::string::npos; at = s->find("\r\n", at)) s->erase(at, 1);
    }
    return r;
  }
  std::string blob_file(const std::string& d) const {
    return root + "/blobs/sha256/" + d.substr(7, 2) + "/" + d.substr(7);
  }
};

TEST_F(Admin, UsageErrorsExitWithTwoAndSayWhy) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string usage =
      "usage: registry-admin [--root DIR] [--json] COMMAND [OPTIONS]\n\ncommands:\n"
      "  gc [--dry-run] [--grace DURATION] [--delete-untagged] [--upload-age DURATION] [--mirror-unpulled-for "
      "DURATION]\n"
      "  scrub [--repair] [--threads N]\n"
      "  fsck [--repair] [--grace DURATION]\n"
      "  stats\n"
      "  du\n"
      "  user add NAME [--cost N] | user remove NAME | user list\n"
      "  events list | events deliver [--follow] [--interval DURATION] [--config FILE]\n"
      "  retain [--dry-run] [--verbose] [--rules FILE]\n"
      "\nThe storage root is found as the registry finds it (REGISTRY_STORAGE_ROOT,\n"
      "else config.json in the working directory) unless --root names it.\n"
      "DURATION: a number with s, m, h or d (\"30s\", \"7d\").\n";
  const std::vector<Case> cases = {
      {{}, usage},
      {{"collect"}, "registry-admin: unknown command: collect\n" + usage},
      {{"gc", "--grace", "5x"}, "registry-admin: gc: --grace takes a duration such as 30s, 15m, 1h or 7d, not 5x\n"},
      {{"gc", "--grace"}, "registry-admin: --grace needs a value\n"},
      {{"gc", "--upload-age", "1w"}, "registry-admin: gc: --upload-age takes a duration such as 1h or 7d, not 1w\n"},
      {{"gc", "now"}, "registry-admin: gc: unexpected argument: now\n"},
      {{"scrub", "--threads", "0"}, "registry-admin: scrub: --threads takes a number from 1 to 64, not 0\n"},
      {{"fsck", "--fix"}, "registry-admin: fsck: unexpected argument: --fix\n"},
      {{"stats", "x"}, "registry-admin: stats: unexpected argument: x\n"},
      {{"events"}, "registry-admin: events: list or deliver\n"},
      {{"events", "send"}, "registry-admin: events: unknown subcommand: send (list or deliver)\n"},
      {{"events", "list", "x"}, "registry-admin: events list: unexpected argument: x\n"},
      {{"events", "deliver", "--interval", "0s"},
       "registry-admin: events deliver: --interval is \"0s\": a duration such as 1s\n"},
      {{"--root"}, "registry-admin: --root needs a value\n"},
  };
  for (const Case& c : cases) {
    const ProcessResult r = admin(c.args);
    EXPECT_EQ(r.exit_code, 2) << testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err) << testing::PrintToString(c.args);
    EXPECT_EQ(r.out, "");
  }
  const ProcessResult help = admin({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out, usage);
}

TEST_F(Admin, GcPrintsWhatGoesAndASummaryOrJson) {
  const std::string l = blob("app", "layer");
  image("app", "v1", "config", {l});
  const std::string orphan = blob("app", "orphan!");
  make_old(root, 7200);

  ProcessResult r = admin({"gc", "--dry-run"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "would remove link app@" + orphan + ": no manifest of the repository refers to it\n" +
                       "would remove blob " + orphan + " (7 B): no manifest refers to it\n" +
                       "gc: 1 repository, 1 manifest, 3 blobs\n"
                       "would remove: 0 manifests, 1 blob (7 B), 1 link, 0 uploads (0 B)\n");

  r = admin({"--json", "gc", "--grace", "30m"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\"dry_run\":false,\"grace_seconds\":1800,\"delete_untagged\":false,\"repositories\":1,\"manifests\":1,"
            "\"blobs\":3,\"removed\":{\"manifests\":0,\"blobs\":1,\"blob_bytes\":7,\"links\":1,\"uploads\":0,"
            "\"upload_bytes\":0},\"restored\":0,\"unreadable\":0,\"error\":null,\"findings\":["
            "{\"kind\":\"link\",\"repository\":\"app\",\"item\":\"" + orphan +
                "\",\"bytes\":0,\"problem\":\"no manifest of the repository refers to it\",\"action\":\"removed\"},"
            "{\"kind\":\"blob\",\"repository\":\"\",\"item\":\"" + orphan +
                "\",\"bytes\":7,\"problem\":\"no manifest refers to it\",\"action\":\"removed\"}]}\n");
  EXPECT_FALSE(exists(blob_file(orphan)));
  EXPECT_TRUE(exists(blob_file(l)));

  // A collection that cannot read a manifest removes no blob and says so.
  write_bytes(root + "/repositories/app/_manifests/lock", "");
  const std::string bad = blob("app", "never referenced");
  make_old(root, 7200);
  for (const std::string& name : list_names(root + "/repositories/app/_manifests")) {
    if (name.size() == 64) write_bytes(root + "/repositories/app/_manifests/" + name, "[]");
  }
  r = admin({"gc"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "registry-admin: gc: no blob was removed: some manifests or directories could not be read\n");
  EXPECT_NE(r.out.find("manifest app@sha256:"), std::string::npos) << r.out;
  EXPECT_TRUE(exists(blob_file(bad)));
}

TEST_F(Admin, ScrubAndFsckExitWithOneWhileSomethingIsWrong) {
  const std::string l = blob("app", "layer");
  const std::string m = image("app", "v1", "config", {l});
  ProcessResult r = admin({"scrub", "--threads", "2"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "scrub: 2 blobs and 1 manifest hashed (" +
                std::to_string(5 + 6 + read_bytes(root + "/repositories/app/_manifests/" + m.substr(7)).size()) +
                " B), 4 links checked\neverything hashes to its name\n");

  const std::string hashed = "scrub: 2 blobs and 1 manifest hashed (" +
                             std::to_string(5 + 6 + read_bytes(root + "/repositories/app/_manifests/" + m.substr(7)).size()) +
                             " B), 4 links checked\n";
  write_bytes(blob_file(l), "LAYER");
  r = admin({"scrub"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "blob " + l + " (5 B): its bytes do not hash to its digest\n" + hashed +
                       "wrong: 1 blob, 0 manifests, 0 dangling links; 0 moved to quarantine\n"
                       "scrub --repair moves what does not hash to its name into quarantine\n");
  r = admin({"scrub", "--repair"});
  EXPECT_EQ(r.exit_code, 1) << "what was wrong is reported as wrong";
  EXPECT_EQ(r.out, "moved to quarantine blob " + l + " (5 B): its bytes do not hash to its digest\n" + hashed +
                       "wrong: 1 blob, 0 manifests, 0 dangling links; 1 moved to quarantine\n");
  r = admin({"scrub"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out.substr(0, r.out.find("scrub:")), "link app@" + l + ": names a blob that is not stored\n");
  EXPECT_EQ(r.out.substr(r.out.rfind("wrong:")), "wrong: 0 blobs, 0 manifests, 1 dangling link; 0 moved to quarantine\n");

  r = admin({"fsck"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "fsck: 1 repository, nothing to repair\n");
  make_dirs(root + "/repositories/app/_manifests/tags/cut/current");
  r = admin({"fsck"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out,
            "tag app:cut: has no link (a tag cut short)\n"
            "fsck: 1 repository, 1 problem, 0 repaired (fsck --repair repairs what it can)\n");
  r = admin({"--json", "fsck", "--repair"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out,
            "{\"repair\":true,\"repositories\":1,\"problems\":1,\"repaired\":1,\"error\":null,\"findings\":["
            "{\"kind\":\"tag\",\"repository\":\"app\",\"item\":\"cut\",\"bytes\":0,"
            "\"problem\":\"has no link (a tag cut short)\",\"action\":\"removed\"}]}\n");
}

TEST_F(Admin, StatsAndDuTellWhatTheTreeHolds) {
  const std::string shared = blob("app", std::string(2048, 's'));
  image("app", "v1", "config", {shared, blob("app", std::string(1024, 'a'))});
  blob("team/tool", std::string(2048, 's'));
  image("team/tool", "v1", "config!", {shared});
  ProcessResult r = admin({"stats"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out,
            "{\"version\":\"1.0.0\",\"repositories\":2,\"tags\":2,\"blobs\":4,\"blob_bytes\":3085,"
            "\"active_uploads\":0,\"upload_bytes\":0}\n");
  auto manifest_bytes = [&](const std::string& repo) {
    const std::string dir = root + "/repositories/" + repo + "/_manifests/";
    for (const std::string& name : list_names(dir)) {
      if (name.size() == 64) return read_bytes(dir + name).size();
    }
    return size_t{0};
  };
  const size_t app_m = manifest_bytes("app"), tool_m = manifest_bytes("team/tool");
  auto row = [](const char* name, const char* own, const char* with_others, size_t m, int blobs) {
    char line[160];
    std::snprintf(line, sizeof line, "%-10s %12s %12s %11zu B %8d %9d\n", name, own, with_others, m, blobs, 1);
    return std::string(line);
  };
  r = admin({"du"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "REPOSITORY          OWN       SHARED MANIFEST SIZE    BLOBS MANIFESTS\n" +
                       row("app", "1.0 KiB", "2.0 KiB", app_m, 3) + row("team/tool", "7 B", "2.0 KiB", tool_m, 2) +
                       "total: 2 repositories, blobs 3.0 KiB (0 B linked by no repository), manifests " +
                       std::to_string(app_m + tool_m) + " B\n");
  r = admin({"--json", "du"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "{\"repositories\":[{\"name\":\"app\",\"own_bytes\":1030,\"shared_bytes\":2048,\"manifest_bytes\":" +
                       std::to_string(app_m) + ",\"blobs\":3,\"manifests\":1},{\"name\":\"team/tool\",\"own_bytes\":7,"
                       "\"shared_bytes\":2048,\"manifest_bytes\":" + std::to_string(tool_m) +
                       ",\"blobs\":2,\"manifests\":1}],\"blob_bytes\":3085,\"unlinked_bytes\":0,\"manifest_bytes\":" +
                       std::to_string(app_m + tool_m) + "}\n");
}

// ---- The storage root ------------------------------------------------------------------

// A command that looks after a registry never makes one: without a root
// named anywhere it says how to name one (run in the wrong directory, it
// would otherwise make an empty registry there and find it healthy), and
// a named root that holds no registry is an error that names the path and
// the reason. Nothing is made either way.
TEST_F(Admin, NoCommandMakesARegistryWhereThereIsNone) {
  const std::string here = tmp / "elsewhere";  // no config.json here
  make_dirs(here);
  const std::string no_root =
      "registry-admin: no storage root: name it with --root DIR, with REGISTRY_STORAGE_ROOT, or as \"storage_root\" "
      "in a config.json in the working directory\n";
  const std::vector<std::vector<std::string>> commands = {
      {"gc"}, {"gc", "--dry-run"}, {"scrub"}, {"fsck"}, {"fsck", "--repair"}, {"stats"}, {"du"}, {"--json", "du"},
      {"user", "list"}, {"user", "remove", "bob"}, {"user", "add", "bob"}};
  for (const std::vector<std::string>& args : commands) {
    const ProcessResult r = plain_lines(run_program(admin_program(), args, {}, here, "pw\n"));
    EXPECT_EQ(r.exit_code, 2) << testing::PrintToString(args);
    EXPECT_EQ(r.err, no_root) << testing::PrintToString(args);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(list_names(here).empty());

  const std::string typo = tmp / "registy";
  const std::string file = tmp / "a-file";
  write_bytes(file, "x");
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string message;
    std::string system_word;  // "" where the message is the whole line
  };
  const std::string no_registry =
      "registry-admin: storage root " + here + ": holds no registry (no config.json, which the registry writes when "
      "it first serves)";
  const Case cases[] = {
      {{"--root", typo, "gc"}, {}, "registry-admin: storage root " + typo, "No such file or directory"},
      {{"fsck", "--repair"}, {{"REGISTRY_STORAGE_ROOT", typo}}, "registry-admin: storage root " + typo,
       "No such file or directory"},
      {{"--root", typo + "/deeper", "scrub"}, {}, "registry-admin: storage root " + typo + "/deeper",
       "No such file or directory"},
      {{"--root", typo, "user", "list"}, {}, "registry-admin: storage root " + typo, "No such file or directory"},
      {{"--root", file, "du"}, {}, "registry-admin: storage root " + file + ": not a directory", ""},
      {{"--root", here, "stats"}, {}, no_registry, ""},
      {{"--root", here, "gc"}, {}, no_registry, ""},
  };
  for (const Case& c : cases) {
    const ProcessResult r = plain_lines(run_program(admin_program(), c.args, c.env, here));
    EXPECT_EQ(r.exit_code, 1) << testing::PrintToString(c.args);
    if (c.system_word.empty()) {
      EXPECT_EQ(r.err, c.message + "\n");
    } else {
      expect_error_line(r.err, c.message, c.system_word);
    }
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(exists(typo));
  EXPECT_TRUE(list_names(here).empty()) << "no gc.lock, no tree";
}

// ---- user ------------------------------------------------------------------------------

// The users' file: added from a pipe, listed, a password changed, removed;
// every mistake named, with exit status 2 for usage and 1 for the rest.
TEST_F(Admin, UsersAreAddedListedChangedAndRemoved) {
  auto user = [&](const std::vector<std::string>& args, const std::string& input = "") {
    reg_storage_cleanup();
    std::vector<std::string> argv{"user"};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessResult r = run_program(admin_program(), argv, {{"REGISTRY_STORAGE_ROOT", root}}, tmp.path(), input);
    EXPECT_EQ(reg_storage_init(root.c_str()), 0);
    for (std::string* t : {&r.out, &r.err}) {
      for (size_t at = t->find("\r\n"); at != std::string::npos; at = t->find("\r\n", at)) t->erase(at, 1);
    }
    return r;
  };
  const std::string file = root + "/auth/htpasswd";
  // The program names the file with its host's separators.
  const std::string named = std::getenv("REGISTRY_TEST_EMULATOR") == nullptr ? file : root + "\\auth\\htpasswd";
  ProcessResult r = user({"add", "alice", "--cost", "4"}, "first pw\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("added alice"), std::string::npos) << r.err;
  const std::string first = read_bytes(file);
  EXPECT_EQ(first.substr(0, 13), "alice:$2y$04$");
  EXPECT_EQ(first.size(), 6u + 60u + 1u);
  EXPECT_EQ(user({"add", "bob", "--cost", "4"}, "bob pw").exit_code, 0);
  const std::string with_bob = read_bytes(file);
  EXPECT_EQ(user({"list"}).out, "alice\nbob\n");
  r = run_program(admin_program(), {"--json", "user", "list"}, {{"REGISTRY_STORAGE_ROOT", root}}, tmp.path());
  EXPECT_EQ(r.out.substr(0, 15), "[\"alice\",\"bob\"]");
  // A new password for alice: a new hash in her line, bob's untouched.
  r = user({"add", "alice", "--cost", "4"}, "second pw\n");
  EXPECT_NE(r.err.find("changed the password of alice"), std::string::npos) << r.err;
  const std::string second = read_bytes(file);
  EXPECT_NE(second.substr(0, 67), first.substr(0, 67));
  EXPECT_EQ(second.substr(67), with_bob.substr(67));
  EXPECT_EQ(second.substr(67, 4), "bob:");
  EXPECT_EQ(user({"remove", "alice"}).exit_code, 0);
  EXPECT_EQ(user({"list"}).out, "bob\n");
  // 72 bytes, all that bcrypt reads, are taken and hashed whole.
  const std::string p72(72, 'p');
  ASSERT_EQ(user({"add", "carol", "--cost", "4"}, p72 + "\n").exit_code, 0);
  const std::string with_carol = read_bytes(file);
  const size_t at = with_carol.find("carol:") + 6;
  const std::string carol_hash = with_carol.substr(at, with_carol.find('\n', at) - at);
  EXPECT_TRUE(host::check_password(p72, carol_hash.c_str()));
  EXPECT_FALSE(host::check_password(p72.substr(1), carol_hash.c_str()));
  EXPECT_EQ(user({"remove", "carol"}).exit_code, 0);
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int exit_code;
    std::string err;
  };
  const Case cases[] = {
      {{"remove", "alice"}, "", 1, "registry-admin: user: no user alice in " + named + "\n"},
      {{"add", "anonymous"}, "pw\n", 2,
       "registry-admin: user: \"anonymous\" cannot be a user name (no ':', spaces or control characters; "
       "\"anonymous\" and \"*\" are the policy's)\n"},
      {{"add", "a:b"}, "pw\n", 2,
       "registry-admin: user: \"a:b\" cannot be a user name (no ':', spaces or control characters; "
       "\"anonymous\" and \"*\" are the policy's)\n"},
      {{"add", "carol"}, "", 2, "registry-admin: no password on standard input\n"},
      {{"add", "carol"}, "\n", 2, "registry-admin: user: an empty password\n"},
      // What bcrypt would cut: any password sharing the first 72 bytes, or
      // the bytes before a NUL, would log in.
      {{"add", "carol"}, std::string(73, 'p') + "\n", 2,
       "registry-admin: user: a password longer than 72 bytes (bcrypt reads no more)\n"},
      {{"add", "carol"}, std::string(500, 'p') + "\n", 2,
       "registry-admin: user: a password longer than 72 bytes (bcrypt reads no more)\n"},
      {{"add", "carol"}, std::string("pw\0tail\n", 8), 2, "registry-admin: user: a password with a NUL byte\n"},
      {{"add", "carol"}, std::string("\0\n", 2), 2, "registry-admin: user: a password with a NUL byte\n"},
      {{"add", "carol", "--cost", "3"}, "pw\n", 2, "registry-admin: --cost: a bcrypt cost from 4 to 31, for user add\n"},
      {{"list", "--cost", "5"}, "", 2, "registry-admin: --cost: a bcrypt cost from 4 to 31, for user add\n"},
      {{"add"}, "", 2, "registry-admin: user: add NAME, remove NAME or list\n"},
      {{"rename", "bob"}, "", 2, "registry-admin: user: add NAME, remove NAME or list\n"},
      {{}, "", 2, "registry-admin: user: add NAME, remove NAME or list\n"},
  };
  for (const Case& c : cases) {
    r = user(c.args, c.input);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(user({"list"}).out, "bob\n") << "no mistake changed the file";
  // A file the registry cannot read is named, never rewritten.
  write_bytes(file, "bob:plain\n");
  r = user({"add", "dave"}, "pw\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "registry-admin: users' file " + named + ": line 1: user bob has no bcrypt hash (htpasswd -B makes one)\n");
  EXPECT_EQ(read_bytes(file), "bob:plain\n");
}

// Run as root (the operator's first reflex), user add keeps the users'
// file the web server's: the owner, group and permission bits it has,
// and for a first file, with the auth directory, those of the storage
// root. The registry, as that user, then logs the user in; as root's
// 0600 file, every login would fail with a 500.
TEST_F(Admin, TheUsersFileStaysTheWebServersWhenRootWritesIt) {
  if (geteuid() != 0 || emulated()) GTEST_SKIP() << "needs root, and owners (not Windows)";
  constexpr int kWebUser = 33;  // www-data on every Debian
  chmod(tmp.path().c_str(), 0755);
  // The tree as the registry made it, serving as the web server's user.
  for (const std::string& dir : {root, root + "/blobs", root + "/blobs/sha256", root + "/repositories", root + "/uploads"}) {
    ASSERT_EQ(chown(dir.c_str(), kWebUser, kWebUser), 0);
  }
  ASSERT_EQ(chown((root + "/config.json").c_str(), kWebUser, kWebUser), 0);
  auto user = [&](const std::vector<std::string>& args, const std::string& input, const RunAs& as = {}) {
    reg_storage_cleanup();
    std::vector<std::string> argv{"--root", root, "user"};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessResult r = plain_lines(run_program(admin_program(), argv, {}, tmp.path(), input, as));
    EXPECT_EQ(reg_storage_init(root.c_str()), 0);
    return r;
  };
  auto owner = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " + std::to_string(st.st_mode & 07777);
  };
  const std::string file = root + "/auth/htpasswd";
  ProcessResult r = user({"add", "alice", "--cost", "4"}, "first pw\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(owner(root + "/auth").substr(0, 5), "33:33");
  EXPECT_EQ(owner(file), "33:33 384");  // 0600

  // The registry as the web server's user: it reads the file, makes its
  // key in auth/ and signs alice a token.
  const CgiResponse token = parse_cgi_response(run_program(
      REGISTRY_PATH, {},
      {{"REGISTRY_STORAGE_ROOT", root}, {"REGISTRY_AUTH", "token"}, {"REQUEST_METHOD", "GET"},
       {"REQUEST_URI", "/auth/token?service=registry&scope=repository:app:pull"},
       {"QUERY_STRING", "service=registry&scope=repository:app:pull"},
       {"HTTP_AUTHORIZATION", "Basic YWxpY2U6Zmlyc3QgcHc="}},  // alice:first pw
      tmp.path(), "", {kWebUser, kWebUser}));
  EXPECT_EQ(token.status, "200 OK") << token.raw << token.err;
  EXPECT_EQ(owner(root + "/auth/token.key"), "33:33 384");

  // Owner, group and bits that the operator chose stay as they were.
  ASSERT_EQ(chown(file.c_str(), 0, kWebUser), 0);
  ASSERT_EQ(chmod(file.c_str(), 0640), 0);
  ASSERT_EQ(user({"add", "bob", "--cost", "4"}, "bob pw\n").exit_code, 0);
  EXPECT_EQ(owner(file), "0:33 416");  // 0640
  ASSERT_EQ(user({"remove", "bob"}, "").exit_code, 0);
  EXPECT_EQ(owner(file), "0:33 416");

  // A user who cannot give the file its owner is refused, told whom to
  // run as, and the file stays.
  ASSERT_EQ(chown(file.c_str(), kWebUser, kWebUser), 0);
  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  ASSERT_EQ(chmod((root + "/auth").c_str(), 0777), 0);
  const std::string before = read_bytes(file);
  r = user({"add", "carol", "--cost", "4"}, "carol pw\n", kNobody);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "registry-admin: " + file + " belongs to www-data: run registry-admin as www-data "
                   "(runuser -u www-data -- registry-admin ...)\n");
  EXPECT_EQ(read_bytes(file), before);
  // Nothing left beside it (the throttle's counts come from the login above).
  EXPECT_EQ(list_names(root + "/auth"), (std::vector<std::string>{"htpasswd", "throttle", "token.key"}));
}

}  // namespace
