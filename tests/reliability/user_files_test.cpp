// The kolvant executable against the ordinary mistakes and failures that
// once cost users their files: an output named like an input or like the
// other output, an image that cannot be replaced after its .DEF was,
// /dev/stdout followed to whatever it shows, a set-user-ID file handed to
// a new owner, a temporary that others can read, and temporaries left
// behind by an interrupt or a file-size limit.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/image_builder.h"
#include "support/process_runner.h"
#include "support/toolchain.h"

namespace fs = std::filesystem;

namespace {

using bytes = std::vector<std::uint8_t>;

constexpr uid_t NOBODY = 65534;
constexpr gid_t NOGROUP = 65534;

bytes text_bytes(const std::string& text) { return bytes(text.begin(), text.end()); }

// `count` exports on distinct offsets of .text.
std::string map_of(int count) {
  std::string text = "lib\n\n  Address         Publics by Name\n\n";
  char line[64];
  for (int i = 0; i < count; ++i) {
    std::snprintf(line, sizeof line, "  0001:%08X   fn%06d\n", static_cast<unsigned>(i), i);
    text += line;
  }
  return text;
}

// How the child's standard output is set up.
enum stdout_setup { STDOUT_CAPTURED, STDOUT_CLOSED, STDOUT_GIVEN };

struct child_setup {
  std::vector<std::string> prefix;  // words in front of the tool, e.g. strace and its options
  stdout_setup out = STDOUT_CAPTURED;
  int out_fd = -1;         // for STDOUT_GIVEN
  bool as_nobody = false;  // run as nobody:nogroup without supplementary groups
  rlim_t file_size_limit = RLIM_INFINITY;
};

struct child_result {
  int exit_code = -1;  // exit status, or 128 + signal
  std::string out;
};

// Runs the native executable in `dir`, every signal at its default
// disposition, so that a file-size limit kills a process that does not
// guard against it.
child_result run_child(const std::string& dir, const std::vector<std::string>& args,
                       const child_setup& setup = {}) {
  std::vector<std::string> words = setup.prefix;
  words.push_back(KOLVANT_EXE);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  child_result r;
  int fds[2] = {-1, -1};
  if (setup.out == STDOUT_CAPTURED && pipe(fds) != 0) return r;
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, STDIN_FILENO);
    dup2(null_fd, STDERR_FILENO);
    if (setup.out == STDOUT_CAPTURED) dup2(fds[1], STDOUT_FILENO);
    if (setup.out == STDOUT_GIVEN) dup2(setup.out_fd, STDOUT_FILENO);
    if (setup.out == STDOUT_CLOSED) close(STDOUT_FILENO);
    for (int fd = 3; fd < 64; ++fd) close(fd);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGXFSZ, SIGPIPE}) std::signal(s, SIG_DFL);
    if (chdir(dir.c_str()) != 0) _exit(126);
    if (setup.file_size_limit != RLIM_INFINITY) {
      rlimit limit{setup.file_size_limit, setup.file_size_limit};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(125);
    }
    // A sanitizer's leak check traces the process at exit, which a process
    // under strace cannot allow.
    if (!setup.prefix.empty()) {
      const char* asan = std::getenv("ASAN_OPTIONS");
      setenv("ASAN_OPTIONS", (std::string(asan != nullptr ? asan : "") + ":detect_leaks=0").c_str(), 1);
    }
    if (setup.as_nobody && (setgroups(0, nullptr) != 0 || setgid(NOGROUP) != 0 || setuid(NOBODY) != 0))
      _exit(124);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  if (setup.out == STDOUT_CAPTURED) {
    close(fds[1]);
    char chunk[4096];
    ssize_t got;
    while ((got = read(fds[0], chunk, sizeof chunk)) > 0) r.out.append(chunk, static_cast<std::size_t>(got));
    close(fds[0]);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.exit_code = 128 + WTERMSIG(status);
  return r;
}

// Every entry of a directory tree: a file's bytes, a link's text, a
// directory's mark. Two equal snapshots mean nothing in it changed.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> entries;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir, ec)) {
    std::string name = fs::relative(e.path(), dir).string();
    fs::file_status status = e.symlink_status();
    if (fs::is_symlink(status)) {
      entries[name] = "link -> " + fs::read_symlink(e.path()).string();
    } else if (fs::is_directory(status)) {
      entries[name] = "directory";
    } else {
      bytes data = read_test_file(e.path().string());
      struct stat st {};
      stat(e.path().c_str(), &st);
      entries[name] = std::string(data.begin(), data.end()) + "|inode " + std::to_string(st.st_ino);
    }
  }
  return entries;
}

// A directory holding lib.dll (an image without .edata), lib.map and an
// older lib.def.
struct work_files {
  scratch_dir dir;
  bytes image = build_test_image(default_test_image());
  std::string map = map_of(20);
  bytes old_def = text_bytes("LIBRARY     old.dll\n\nEXPORTS\n    old\n");
  work_files() {
    write_test_file(dir.file("lib.dll"), image);
    write_text_file(dir.file("lib.map"), map);
    write_test_file(dir.file("lib.def"), old_def);
  }
};

bool running_as_root() { return geteuid() == 0; }

// Something the tool needs from the machine to show a case, such as
// chattr on a file system that has no such flags: the case is skipped and
// says so.
void note_skipped(const std::string& what) { std::printf("[ skipped  ] %s\n", what.c_str()); }

}  // namespace

// Two outputs, or an output and an input, that are one file: refused with
// exit code 11 before anything is read or written, whichever way the paths
// get there. The output image may still be the input image.
TEST(UserFiles, OutputsThatAreAnotherFileOfTheRunAreRefused) {
  struct test_case {
    const char* name;
    std::vector<std::string> args;
    std::string want_roles;  // the start of the message, "" for a run that must go ahead
  };
  const test_case cases[] = {
      {"two outputs by name",
       {"-o", "new.dll", "-f", "new.dll", "lib.dll"},
       "The output image 'new.dll' and the .DEF file 'new.dll'"},
      {"two outputs, ./ form",
       {"-o", "new.dll", "-f", "./new.dll", "lib.dll"},
       "The output image 'new.dll' and the .DEF file"},
      {"two outputs through a dangling link",
       {"-o", "new.def", "-f", "dangling.def", "lib.dll"},
       "The output image 'new.def' and the .DEF file"},
      {"the .DEF is the in-place image",
       {"-f", "lib.dll", "lib.dll"},
       "The output image 'lib.dll' and the .DEF file 'lib.dll'"},
      {"the .DEF is the input image",
       {"-o", "out.dll", "-f", "lib.dll", "lib.dll"},
       "The .DEF file 'lib.dll' and the input image 'lib.dll'"},
      {"the .DEF is the input image, ./ form",
       {"-o", "out.dll", "-f", "./lib.dll", "lib.dll"},
       "The .DEF file './lib.dll' and the input image"},
      {"the .DEF is a symbolic link to the input image",
       {"-o", "out.dll", "-f", "link.dll", "lib.dll"},
       "The .DEF file 'link.dll' and the input image"},
      {"the .DEF is a hard link to the input image",
       {"-o", "out.dll", "-f", "hard.dll", "lib.dll"},
       "The .DEF file 'hard.dll' and the input image"},
      {"the .DEF is a link to the .MAP",
       {"-o", "out.dll", "-f", "maplink", "lib.dll"},
       "The .DEF file 'maplink' and the .MAP file 'lib.map'"},
      {"the .DEF is the .MAP by another path",
       {"-o", "out.dll", "-f", "sub/../lib.map", "lib.dll"},
       "The .DEF file 'sub/../lib.map' and the .MAP file"},
      {"the output image is the .MAP",
       {"-o", "lib.map", "lib.dll"},
       "The output image 'lib.map' and the .MAP file 'lib.map'"},
      {"the .DEF is the .RMAP",
       {"-o", "out.dll", "-r", "lib.rmap", "-f", "lib.rmap", "lib.dll"},
       "The .DEF file 'lib.rmap' and the .RMAP file 'lib.rmap'"},
      {"extract: .RMAP and .MAP by name",
       {"-x", "-r", "same.txt", "-m", "same.txt", "lib.dll"},
       "The .RMAP file 'same.txt' and the .MAP file 'same.txt'"},
      {"extract: .RMAP and .MAP through a link",
       {"-x", "-r", "rlink", "-m", "lib.map", "lib.dll"},
       "The .RMAP file 'rlink' and the .MAP file 'lib.map'"},
      {"extract: the .RMAP is the input image",
       {"-x", "-r", "lib.dll", "lib.dll"},
       "The .RMAP file 'lib.dll' and the input image 'lib.dll'"},
      {"extract: the .RMAP is the input image, ./ form",
       {"-x", "-r", "./lib.dll", "lib.dll"},
       "The .RMAP file './lib.dll' and the input image"},
      {"extract: the .RMAP is the user's .MAP at its default name",
       {"-x", "-r", "lib.map", "lib.dll"},
       "The .RMAP file 'lib.map' and the .MAP file 'lib.map'"},
      {"extract: the .RMAP at a default .MAP name not yet taken",
       {"-x", "-r", "app.map", "app.dll"},
       "The .RMAP file 'app.map' and the .MAP file 'app.map'"},
      {"extract: the .MAP is a hard link to the input image",
       {"-x", "-m", "hard.dll", "lib.dll"},
       "The .MAP file 'hard.dll' and the input image 'lib.dll'"},
      {"in place", {"lib.dll"}, ""},
      {"in place, ./ form", {"-o", "./lib.dll", "lib.dll"}, ""},
      {"in place through a link", {"-o", "link.dll", "lib.dll"}, ""},
  };
  for (const test_case& c : cases) {
    SCOPED_TRACE(c.name);
    work_files files;
    ASSERT_FALSE(files.dir.path.empty());
    const std::string& d = files.dir.path;
    write_test_file(files.dir.file("app.dll"), files.image);
    write_text_file(files.dir.file("lib.rmap"), "0001:00000010 HIGHLOW\n");
    fs::create_directory(d + "/sub");
    fs::create_symlink("lib.dll", d + "/link.dll");
    fs::create_hard_link(d + "/lib.dll", d + "/hard.dll");
    fs::create_symlink("lib.map", d + "/maplink");
    fs::create_symlink("lib.map", d + "/rlink");
    fs::create_symlink("new.def", d + "/dangling.def");
    const std::map<std::string, std::string> before = snapshot(d);
    child_result r = run_child(d, c.args);
    if (std::string(c.want_roles).empty()) {
      EXPECT_EQ(0, r.exit_code) << r.out;
      continue;
    }
    EXPECT_EQ(11, r.exit_code) << r.out;
    EXPECT_EQ(0u, r.out.rfind(c.want_roles, 0)) << r.out;
    EXPECT_NE(std::string::npos, r.out.find(" are one file; nothing is written.\n")) << r.out;
    EXPECT_EQ(before, snapshot(d)) << "a file changed";
  }
}

// The image's replacement fails, or would fail, although both outputs can
// be written in full: neither target changes, also when the .DEF's rename
// had already been done (the old .DEF goes back), and no temporary is
// left. As root a directory's permissions stop nothing, so there the
// failures are an append-only image and a rename that fails as it does
// for a bind-mounted file; an unprivileged user meets a sticky directory
// and a directory without write permission.
TEST(UserFiles, AnImageThatCannotBeReplacedLeavesTheDefAsItWas) {
  KOLVANT_NEED_TOOLS("strace", "chattr");
  // The second rename of the run is the image's, the first the .DEF's.
  const std::vector<std::string> busy_image = {
      "strace", "-qq", "-o", "/dev/null", "-e", "inject=rename,renameat,renameat2:error=EBUSY:when=2"};
  enum failure { INJECTED, APPEND_ONLY, STICKY_DIRECTORY, READ_ONLY_DIRECTORY };
  struct test_case {
    const char* name;
    failure how;
    bool old_def_exists;
    std::vector<std::string> args;
  };
  const test_case cases[] = {
      {"image rename fails, old .DEF put back", INJECTED, true, {"lib.dll"}},
      {"image rename fails, the new .DEF removed again", INJECTED, false, {"lib.dll"}},
      {"append-only image (chattr +a)", APPEND_ONLY, true, {"lib.dll"}},
      {"nobody, in a sticky directory, over root's image", STICKY_DIRECTORY, true, {"lib.dll"}},
      {"nobody, image in a directory without write permission",
       READ_ONLY_DIRECTORY,
       true,
       {"-o", "ro/out.dll", "-f", "lib.def", "lib.dll"}},
  };
  for (const test_case& c : cases) {
    SCOPED_TRACE(c.name);
    // The injected failures need no privilege; the others set up files of
    // other owners.
    if (c.how != INJECTED && !running_as_root()) {
      note_skipped(std::string(c.name) + ": needs root to set up files of other owners");
      continue;
    }
    work_files files;
    ASSERT_FALSE(files.dir.path.empty());
    const std::string& d = files.dir.path;
    const std::string def = d + "/lib.def";
    child_setup setup;
    if (c.how == INJECTED) setup.prefix = busy_image;
    if (c.how == APPEND_ONLY) {
      int status = 0;
      run_command("chattr +a " + shell_quote(d + "/lib.dll") + " 2>/dev/null", &status);
      if (status != 0) {
        note_skipped("this file system takes no chattr +a");
        continue;
      }
    }
    if (c.how == STICKY_DIRECTORY) {
      ASSERT_EQ(0, chmod(d.c_str(), 01777));
      ASSERT_EQ(0, chmod((d + "/lib.dll").c_str(), 0666));
    }
    if (c.how == READ_ONLY_DIRECTORY) {
      // The .DEF in a directory that nobody may write, the image in one
      // that it may not.
      ASSERT_EQ(0, chmod(d.c_str(), 0777));
      fs::create_directory(d + "/ro");
      write_text_file(d + "/ro/out.dll", "an older image\n");
      ASSERT_EQ(0, chmod((d + "/ro").c_str(), 0555));
    }
    if (c.how == STICKY_DIRECTORY || c.how == READ_ONLY_DIRECTORY) {
      setup.as_nobody = true;
      ASSERT_EQ(0, chown((d + "/lib.def").c_str(), NOBODY, NOGROUP));
    }
    if (!c.old_def_exists) fs::remove(def);
    const std::map<std::string, std::string> before = snapshot(d);
    child_result r = run_child(d, c.args, setup);
    if (c.how == APPEND_ONLY) run_command("chattr -a " + shell_quote(d + "/lib.dll"), nullptr);
    EXPECT_EQ(10, r.exit_code) << r.out;
    EXPECT_EQ(before, snapshot(d)) << r.out;
    EXPECT_EQ(std::vector<std::string>{}, temporaries_in(d));
  }
}

// Where the file system makes no hard links (FAT, exFAT, many network
// shares), the joint commit keeps the old .DEF as a copy: a second run in
// such a directory works, and when the image's rename then fails the old
// .DEF comes back with its bytes and its mode.
TEST(UserFiles, WithoutHardLinksTheOldDefIsKeptAsACopy) {
  KOLVANT_NEED_TOOLS("strace");
  const std::vector<std::string> no_links = {"strace",    "-qq", "-o",
                                             "/dev/null", "-e",  "inject=link,linkat:error=EPERM"};
  for (bool image_rename_fails : {false, true}) {
    SCOPED_TRACE(image_rename_fails ? "the image's rename fails" : "both renames work");
    work_files files;
    ASSERT_FALSE(files.dir.path.empty());
    const std::string& d = files.dir.path;
    ASSERT_EQ(0, chmod((d + "/lib.def").c_str(), 0640));
    child_setup setup;
    setup.prefix = no_links;
    if (image_rename_fails) {
      setup.prefix.push_back("-e");
      setup.prefix.push_back("inject=rename,renameat,renameat2:error=EBUSY:when=2");
    }
    child_result r = run_child(d, {"lib.dll"}, setup);
    struct stat def {};
    ASSERT_EQ(0, stat((d + "/lib.def").c_str(), &def));
    EXPECT_EQ(0640u, def.st_mode & 07777);
    if (image_rename_fails) {
      EXPECT_EQ(10, r.exit_code) << r.out;
      EXPECT_EQ(files.old_def, read_test_file(d + "/lib.def"));
      EXPECT_EQ(files.image, read_test_file(d + "/lib.dll"));
    } else {
      EXPECT_EQ(0, r.exit_code) << r.out;
      EXPECT_NE(files.old_def, read_test_file(d + "/lib.def"));
      EXPECT_NE(files.image, read_test_file(d + "/lib.dll"));
    }
    EXPECT_EQ(std::vector<std::string>{}, temporaries_in(d));
  }
}

// /dev/stdout and the other names of a descriptor are written to the
// descriptor itself: never resolved to a path and renamed over, and a
// closed standard output is never a file that the run opened.
TEST(UserFiles, DescriptorPathsAreWrittenThrough) {
  // Closed: nothing to write to, so the .DEF cannot be written, and the
  // input image stays as it was.
  {
    SCOPED_TRACE("standard output closed");
    work_files files;
    const std::map<std::string, std::string> before = snapshot(files.dir.path);
    child_setup setup;
    setup.out = STDOUT_CLOSED;
    child_result r = run_child(files.dir.path, {"-f", "/dev/stdout", "lib.dll"}, setup);
    EXPECT_EQ(10, r.exit_code);
    EXPECT_EQ(before, snapshot(files.dir.path));
    EXPECT_EQ(std::vector<std::string>{}, temporaries_in(files.dir.path));
  }
  // A pipe: the .DEF text arrives in it, under each name of the descriptor.
  for (const char* path : {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1", "tostdout"}) {
    SCOPED_TRACE(path);
    work_files files;
    fs::create_symlink("/dev/stdout", files.dir.file("tostdout"));
    child_result r = run_child(files.dir.path, {"-o", "out.dll", "-f", path, "lib.dll"});
    EXPECT_EQ(0, r.exit_code) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("LIBRARY     out.dll\n\nEXPORTS\n    fn000000")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("Written 20 names into .DEF file.\n")) << r.out;
    EXPECT_TRUE(fs::is_symlink(files.dir.file("tostdout")));
    EXPECT_EQ(files.old_def, read_test_file(files.dir.file("lib.def")));
    EXPECT_EQ(std::vector<std::string>{}, temporaries_in(files.dir.path));
  }
  // A file: the same file takes the text, at the descriptor's position,
  // after what the run had printed; it is not replaced by another.
  {
    SCOPED_TRACE("standard output a file");
    work_files files;
    scratch_dir elsewhere;
    const std::string log = elsewhere.file("log.txt");
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    struct stat before {};
    ASSERT_EQ(0, fstat(fd, &before));
    child_setup setup;
    setup.out = STDOUT_GIVEN;
    setup.out_fd = fd;
    child_result r = run_child(files.dir.path, {"-o", "out.dll", "-f", "/dev/stdout", "lib.dll"}, setup);
    close(fd);
    EXPECT_EQ(0, r.exit_code);
    struct stat after {};
    ASSERT_EQ(0, stat(log.c_str(), &after));
    EXPECT_EQ(before.st_ino, after.st_ino);
    const std::string text = read_text_file(log);
    std::size_t def = text.find("LIBRARY     out.dll\n");
    EXPECT_NE(std::string::npos, def) << text;
    EXPECT_EQ(0u, text.find("Got 20 entries from .MAP file.\n")) << text;
    EXPECT_NE(std::string::npos, text.find("Written 20 names into .DEF file.\n", def)) << text;
    EXPECT_EQ(std::vector<std::string>{}, temporaries_in(elsewhere.path));
  }
}

// A replaced file keeps its owner and group where the process may give
// them (as root); otherwise it loses set-user-ID and set-group-ID, which
// must never pass to another owner.
TEST(UserFiles, OwnerAndModeBitsOfAReplacedFile) {
  if (!running_as_root()) GTEST_SKIP() << "needs root for files of other owners";
  struct test_case {
    const char* name;
    bool as_nobody;
    uid_t old_uid;
    gid_t old_gid;
    mode_t old_mode;
    uid_t want_uid;
    gid_t want_gid;
    mode_t want_mode;
  };
  const test_case cases[] = {
      {"root over nobody's set-ID file: all kept", false, NOBODY, NOGROUP, 06755, NOBODY, NOGROUP, 06755},
      {"root over its own file: all kept", false, 0, 0, 0640, 0, 0, 0640},
      {"nobody over root's set-ID file: both bits go", true, 0, 0, 06777, NOBODY, NOGROUP, 0777},
      {"nobody over its own file of group root: set-group-ID goes", true, NOBODY, 0, 06775, NOBODY, NOGROUP,
       04775},
  };
  for (const test_case& c : cases) {
    SCOPED_TRACE(c.name);
    work_files files;
    const std::string& d = files.dir.path;
    ASSERT_EQ(0, chmod(d.c_str(), 0777));
    const std::string image = d + "/lib.dll";
    ASSERT_EQ(0, chown(image.c_str(), c.old_uid, c.old_gid));
    ASSERT_EQ(0, chmod(image.c_str(), c.old_mode));
    ASSERT_EQ(0, chown((d + "/lib.def").c_str(), c.as_nobody ? NOBODY : 0, c.as_nobody ? NOGROUP : 0));
    child_setup setup;
    setup.as_nobody = c.as_nobody;
    child_result r = run_child(d, {"lib.dll"}, setup);
    ASSERT_EQ(0, r.exit_code) << r.out;
    EXPECT_NE(files.image, read_test_file(image));
    struct stat st {};
    ASSERT_EQ(0, stat(image.c_str(), &st));
    EXPECT_EQ(c.want_uid, st.st_uid);
    EXPECT_EQ(c.want_gid, st.st_gid);
    EXPECT_EQ(c.want_mode, st.st_mode & 07777) << std::oct << (st.st_mode & 07777);
  }
}

// The system calls show it: each temporary is created with mode 0600,
// exclusively and without following a link, and only the finished file
// gets the target's mode (an existing target's, or a new file's default).
TEST(UserFiles, TemporariesAreCreatedForTheOwnerAlone) {
  KOLVANT_NEED_TOOLS("strace");
  work_files files;
  const std::string& d = files.dir.path;
  ASSERT_EQ(0, chmod((d + "/lib.dll").c_str(), 0640));
  fs::remove(d + "/lib.def");
  scratch_dir elsewhere;
  const std::string trace = elsewhere.file("calls");
  child_setup setup;
  setup.prefix = {"strace", "-qq", "-o", trace, "-e", "trace=open,openat,creat,fchmod,fchmodat,chmod"};
  child_result r = run_child(d, {"lib.dll"}, setup);
  ASSERT_EQ(0, r.exit_code) << r.out;
  const std::string calls = read_text_file(trace);
  const std::regex create(
      R"(open(at)?\([^"]*"[^"]*\.kvt[0-9a-f]{16}\.tmp", ([A-Z_|]+), (0[0-7]+)\)\s+= (\d+))");
  int created = 0;
  std::vector<std::string> modes;
  for (std::sregex_iterator it(calls.begin(), calls.end(), create), end; it != end; ++it) {
    ++created;
    const std::string flags = (*it)[2];
    EXPECT_NE(std::string::npos, flags.find("O_EXCL")) << flags;
    EXPECT_NE(std::string::npos, flags.find("O_NOFOLLOW")) << flags;
    EXPECT_EQ("0600", (*it)[3].str());
    std::smatch chmod;
    const std::string fd = (*it)[4];
    if (std::regex_search(calls, chmod, std::regex("fchmod\\(" + fd + ", (0[0-7]+)\\)\\s+= 0")))
      modes.push_back(chmod[1]);
  }
  EXPECT_EQ(2, created) << calls;
  mode_t mask = umask(0);
  umask(mask);
  char new_file_mode[8];
  std::snprintf(new_file_mode, sizeof new_file_mode, "0%o", static_cast<unsigned>(0666 & ~mask));
  EXPECT_EQ((std::vector<std::string>{"0640", new_file_mode}), modes) << calls;
  struct stat st {};
  ASSERT_EQ(0, stat((d + "/lib.dll").c_str(), &st));
  EXPECT_EQ(0640u, st.st_mode & 07777);
}

// An interrupt at a fixed point of the run: at the image's first write
// (its temporary exists), at the .DEF's (both exist). The temporaries go,
// the process ends with the signal, and every file is as it was.
TEST(UserFiles, InterruptsRemoveTheTemporaries) {
  KOLVANT_NEED_TOOLS("strace");
  struct test_case {
    const char* name;
    int signal_number;
    const char* inject;
  };
  const test_case cases[] = {
      {"SIGINT while the image is written", SIGINT, "inject=write:signal=INT:when=1"},
      {"SIGTERM while the .DEF is written", SIGTERM, "inject=write:signal=TERM:when=2"},
      {"SIGHUP while the image is written", SIGHUP, "inject=write:signal=HUP:when=1"},
  };
  for (const test_case& c : cases) {
    SCOPED_TRACE(c.name);
    work_files files;
    const std::string& d = files.dir.path;
    const std::map<std::string, std::string> before = snapshot(d);
    child_setup setup;
    setup.prefix = {"strace", "-qq", "-o", "/dev/null", "-e", "trace=write", "-e", c.inject};
    child_result r = run_child(d, {"lib.dll"}, setup);
    EXPECT_EQ(128 + c.signal_number, r.exit_code) << r.out;
    EXPECT_EQ(std::vector<std::string>{}, temporaries_in(d));
    EXPECT_EQ(before, snapshot(d));
  }
}

// A file-size limit, with SIGXFSZ at its default (which kills): the write
// fails instead, the run reports it with its ordinary exit code, and the
// temporary goes.
TEST(UserFiles, AFileSizeLimitFailsTheWriteAndLeavesNothing) {
  struct test_case {
    const char* name;
    std::string map;
    rlim_t limit;
    std::string want_tail;
  };
  const test_case cases[] = {
      {"the image over the limit", map_of(20), 2000, "Write error in 'lib.dll'.\n"},
      {"the .DEF over the limit", map_of(1000), 40000, "Write error in 'lib.def'.\n"},
  };
  for (const test_case& c : cases) {
    SCOPED_TRACE(c.name);
    work_files files;
    const std::string& d = files.dir.path;
    write_text_file(files.dir.file("lib.map"), c.map);
    const std::map<std::string, std::string> before = snapshot(d);
    child_setup setup;
    setup.file_size_limit = c.limit;
    child_result r = run_child(d, {"lib.dll"}, setup);
    EXPECT_EQ(10, r.exit_code) << r.out;
    ASSERT_GE(r.out.size(), c.want_tail.size()) << r.out;
    EXPECT_EQ(c.want_tail, r.out.substr(r.out.size() - c.want_tail.size()));
    EXPECT_EQ(std::vector<std::string>{}, temporaries_in(d));
    EXPECT_EQ(before, snapshot(d));
  }
}
