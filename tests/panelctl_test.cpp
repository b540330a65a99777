// panelctl end to end: what it refuses before it reaches a host, and the
// state files and memory it does not trust.
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host_harness.h"

namespace plc_test {
namespace {

// A one-line refusal with status 1 for each command, printing nothing.
void expect_refused(const std::string &state, const std::string &message) {
    // The set command aims at LW5, so a caller that owns the areas can look at word 5 afterwards
    // to see whether a write got through.
    for (std::vector<std::string> cmd :
         {std::vector<std::string>{"get", "LW0"}, {"set", "LW5", "7"}, {"watch", "LW0"}}) {
        SCOPED_TRACE(cmd[0]);
        CommandResult r = panelctl(state, cmd);
        // Status 1 stands for trouble with the host or its state file; wrong arguments end with 2,
        // as the later tests expect.
        EXPECT_EQ(r.status, 1);
        // Searching backwards from position 0 can only match at the very start, which makes this a
        // prefix test.
        EXPECT_EQ(r.err.rfind("panelctl: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
        EXPECT_EQ(count_of(r.err, "\n"), 1u) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST(Panelctl, HostNotRunningIsAClearError) {
    TempDir dir;
    const std::string state = dir.file("state");
    // Identifiers of objects that existed once and are gone now.
    int shm = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
    int sem = semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
    ASSERT_GE(shm, 0);
    ASSERT_GE(sem, 0);
    // Nobody is attached, so the segment goes at once and its number no longer names anything.
    shmctl(shm, IPC_RMID, nullptr);
    semctl(sem, 0, IPC_RMID);
    // The dead-host row also names removed objects, so its message shows that the pid is judged
    // before them. The next row uses this test's own live pid to get past that check.
    struct Case {
        const char *name;
        std::string content;  // empty: no state file
        std::string message;
    } cases[] = {
        {"no state file", "", "no panel-host running"},
        {"dead host", state_text({dead_pid(), shm, shm, sem}), "is not running"},
        {"objects gone", state_text({getpid(), shm, shm, sem}), "is not reachable"},
        {"not a state file", "hello\n", "not a panel-host state file"},
        {"still starting", "panel-host-state 1\npid " + std::to_string(getpid()) + "\n",
         "still starting"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The file of the previous case must go first, or a case with empty content would find it.
        // On the first round there is nothing to remove, and the failure does not matter.
        unlink(state.c_str());
        if (!c.content.empty())
            write_file(state, c.content);
        expect_refused(state, c.message);
    }
}

// Memory that someone other than the host created: a child of the test makes
// the areas (here of the wrong size) and stays until told to end.
class ForeignAreas {
  public:
    // The kernel notes the creating process of each area, so the areas have to be made in a forked
    // child. The constructor blocks until the child has sent its identifiers, so ids() is complete
    // as soon as the object exists.
    explicit ForeignAreas(size_t bytes) {
        // These are the two pipe ends, not IPC identifiers: 0 is read by the parent and 1 is
        // written by the child.
        int ids[2];
        if (pipe(ids) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            HostIds made;
            // The child names itself as the host, so the pid is alive and agrees with the areas'
            // creator. That leaves the size as the thing to refuse.
            made.pid = getpid();
            made.lb_shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
            made.lw_shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
            made.semid = semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
            write(ids[1], &made, sizeof made);
            // The child has to stay alive, since a dead pid would be refused before the areas are
            // looked at.
            pause();
            _exit(0);
        }
        // If the child ends without writing, the read below sees end of file only when the parent
        // holds no write end of its own; otherwise it would hang.
        close(ids[1]);
        // A short read, end of file and an error of -1 all differ from the full size, so each
        // falls back to default identifiers.
        if (read(ids[0], &ids_, sizeof ids_) != sizeof ids_)
            ids_ = HostIds();
        close(ids[0]);
    }
    // System V objects outlive their creator, so killing the child would not free them and they
    // are removed by identifier. Waiting for the child afterwards leaves no zombie.
    ~ForeignAreas() {
        shmctl(ids_.lb_shmid, IPC_RMID, nullptr);
        shmctl(ids_.lw_shmid, IPC_RMID, nullptr);
        semctl(ids_.semid, 0, IPC_RMID);
        // The test for a positive pid matters: with -1, kill would signal every process this user
        // may signal.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    const HostIds &ids() const { return ids_; }

  private:
    pid_t pid_ = -1;
    HostIds ids_;
};

// A real host runs throughout, and most cases start from its genuine identifiers with one thing
// changed, so that a refusal can be put down to that one thing.
TEST(Panelctl, UntrustedStateFilesAndMemoryAreRefusedAndNothingIsTouched) {
    RunningHost host({"--lb0", "0"});
    ASSERT_TRUE(host.wait_ready()) << host.process().err();
    TempDir dir;
    const std::string state = dir.file("state");

    // The test's own area, named as if it were the host's: never written.
    int mine = shmget(IPC_PRIVATE, 10000 * sizeof(uint16_t), IPC_CREAT | 0600);
    // Room for 10000 words matches LW0 to LW9999, so this area cannot be refused for its size. A
    // new segment is filled with zeros, which the check of word 5 at the end relies on.
    ASSERT_GE(mine, 0);
    // A failed ASSERT returns from the test early; the destructor removes the segment on that path
    // too.
    struct Remove {
        int id;
        ~Remove() { shmctl(id, IPC_RMID, nullptr); }
    } remove_mine{mine};
    uint16_t *words = static_cast<uint16_t *>(shmat(mine, nullptr, 0));
    // shmat reports failure as the address -1, not as a null pointer.
    ASSERT_NE(words, reinterpret_cast<uint16_t *>(-1));
    HostIds borrowed = host.ids();
    borrowed.lw_shmid = mine;
    ForeignAreas small(4096);
    // A set of this user beside the host's areas, free to take: panelctl must
    // not write under a lock the driver never takes.
    int foreign_set = semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
    ASSERT_GE(foreign_set, 0);
    struct RemoveSet {
        int id;
        ~RemoveSet() { semctl(id, 0, IPC_RMID); }
    } remove_set{foreign_set};
    // With the value at 1 the lock can be taken at once, so a panelctl that trusted this set would
    // go on to write instead of waiting.
    ASSERT_EQ(semctl(foreign_set, 0, SETVAL, 1), 0);
    HostIds foreign_lock = host.ids();
    foreign_lock.semid = foreign_set;

    struct Case {
        const char *name;
        // Each case builds its own kind of file, so it is a function that runs only once the path
        // is clear. An ASSERT inside it leaves just that function.
        std::function<void()> make;
        std::string message;
    } cases[] = {
        {"a FIFO", [&] { ASSERT_EQ(mkfifo(state.c_str(), 0600), 0); }, "is not a regular file"},
        {"mode 0644", [&] { write_file(state, state_text(host.ids()), 0644); },
         "has mode 0644, not 0600; not trusted"},
        {"a symbolic link to the host's file",
         [&] { ASSERT_EQ(symlink(host.state_file().c_str(), state.c_str()), 0); },
         "is a symbolic link; not trusted"},
        {"another process's area", [&] { write_file(state, state_text(borrowed)); },
         "not by the host; not trusted"},
        {"areas of the wrong size", [&] { write_file(state, state_text(small.ids())); },
         "has 4096 bytes, not the panel's"},
        {"another semaphore set beside the host's areas",
         [&] { write_file(state, state_text(foreign_lock)); },
         "semaphore set " + std::to_string(foreign_set) +
             " was not made by the host beside its areas; not trusted"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing the path is essential: mkfifo and symlink fail on an existing name, and writing
        // through the link left by the symlink case would overwrite the host's own state file.
        unlink(state.c_str());
        c.make();
        expect_refused(state, c.message);
    }
    EXPECT_EQ(words[5], 0) << "panelctl wrote into another process's memory";
    // The foreign-lock case names the host's real areas, so a write of 7 there would show up here
    // and not in the test's own words.
    EXPECT_EQ(host.get("LW5"), 0);
    shmdt(words);

    // The skip comes last, so an ordinary user still gets every check above.
    if (geteuid() != 0)
        GTEST_SKIP() << "a file of another user needs root to make";
    unlink(state.c_str());
    write_file(state, state_text(host.ids()));
    // Content and mode are right and root can read the file anyway, so only the owner can cause
    // the refusal.
    ASSERT_EQ(chown(state.c_str(), 65534, 65534), 0);
    expect_refused(state, "is owned by uid 65534, not by this user; not trusted");
    EXPECT_EQ(host.get("LW5"), 0);
}

// The closing newline adds no empty entry: "a\nb\n" gives two lines, and empty text gives none.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// What panelctl prints on success: set says what it stored, every JSON line
// has its type first, and times carry their offset from UTC.
TEST(Panelctl, SetSaysWhatItStoredAndJsonLinesHaveTypesAndZonedTimes) {
    RunningHost host({"--sim-pattern", "fixed", "--sim-registers", "41,1041"});
    ASSERT_TRUE(host.wait_ready()) << host.process().err();
    const std::string state = host.state_file();
    // The simulator's value arrives some time after the host is ready. Polling stops at the value
    // or after five seconds, and the ASSERT then tells which it was.
    const long deadline = now_ms() + 5000;
    while (host.get("LW0") != 41 && now_ms() < deadline)  // until the first reply is stored
        sleep_ms(20);
    ASSERT_EQ(host.get("LW0"), 41);

    // The rows run in order against one host, and later ones read what earlier ones stored. LW010
    // is decimal 10, not octal 8, so it returns the 1234 set first; 0x4D2 is also 1234, and -1 is
    // kept in 16 bits as 65535.
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"set", "LW10", "1234"}, "LW10 = 1234\n"},
        {{"set", "lw0x0b", "-1"}, "LW11 = 65535\n"},
        {{"set", "LB7", "1"}, "LB7 = 1\n"},
        {{"set", "LW12", "0x4D2", "--json"},
         R"({"type":"set","LW12":1234})"
         "\n"},
        {{"get", "LW0", "--json"},
         R"({"type":"get","LW0":41})"
         "\n"},
        {{"get", "LW010"}, "1234\n"},
        {{"watch", "LW0", "LB7", "--json", "--count", "1"},
         R"({"type":"watch","LW0":41,"LB7":1})"
         "\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        CommandResult r = panelctl(state, c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
    }

    // The zone's offset, east of UTC positive, as ISO 8601 writes it.
    const std::string time = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3})";
    // POSIX TZ strings count west as positive, so "-5:30" means +05:30. The -03:30 row catches a
    // sign carried into the minutes: -12600 seconds is -3 hours and -30 minutes.
    struct Zone {
        const char *tz, *offset;
    } zones[] = {{"UTC0", "+00:00"}, {"<+0530>-5:30", "+05:30"}, {"<-0330>3:30", "-03:30"}};
    for (const Zone &z : zones) {
        SCOPED_TRACE(z.tz);
        // A bare plus would be a regex quantifier, so the sign goes into brackets: "+05:30"
        // becomes "[+]05:30".
        const std::string stamped = time + "[" + z.offset[0] + "]" + (z.offset + 1);
        CommandResult json = run_command({"/usr/bin/env", std::string("TZ=") + z.tz, kPanelctl,
                                          "--state-file", state, "watch", "LW0", "LB0", "--json",
                                          "--timestamps", "--count", "2", "--interval", "20"});
        EXPECT_EQ(json.status, 0) << json.err;
        const std::vector<std::string> lines = lines_of(json.out);
        ASSERT_EQ(lines.size(), 2u) << json.out;
        for (const std::string &line : lines) {
            // The ordered type keeps the fields as printed; the plain json type sorts its keys,
            // which would put LB0 first and hide a wrong order.
            nlohmann::ordered_json j = nlohmann::ordered_json::parse(line);
            // This comes before the lookups by name, because indexing a missing key would add it
            // as null.
            ASSERT_EQ(j.size(), 4u) << line;
            auto field = j.begin();
            EXPECT_EQ(field.key(), "type");
            EXPECT_EQ(field.value(), "watch");
            ++field;
            EXPECT_EQ(field.key(), "time");
            const std::string stamp = field.value();
            EXPECT_TRUE(std::regex_match(stamp, std::regex(stamped))) << stamp;
            EXPECT_EQ(j["LW0"], 41);
            EXPECT_EQ(j["LB0"], 1);
        }
        CommandResult text =
            run_command({"/usr/bin/env", std::string("TZ=") + z.tz, kPanelctl, "--state-file",
                         state, "watch", "LW1", "--timestamps", "--count", "1"});
        // regex_match must cover the whole text, so a second line or a missing newline fails.
        EXPECT_TRUE(std::regex_match(text.out, std::regex(stamped + " LW1=1041\n"))) << text.out;
    }

    struct Refused {
        std::vector<std::string> args;
        std::string message;
    } refused[] = {
        {{"sim", "status", "--json"}, "--json belongs to get, set and watch"},
        {{"get", "LW5", "--timestamps"}, "--timestamps belongs to watch"},
    };
    for (const Refused &c : refused) {
        CommandResult r = panelctl(state, c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

TEST(Panelctl, RefusedArgumentsNeverReachTheHost) {
    TempDir dir;  // no host: a refusal must come before the state file is read
    // The numbers sit just past each limit: 65536 and 0x10000 are one above 65535, -32769 is one
    // below -32768, and 10000 is one above the last address.
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"get", "LW10000"}, "LW10000 is out of range"},
        {{"get", "LB10000"}, "LB10000 is out of range"},
        {{"set", "LW9000", "1"}, "LW9000 is read-only"},
        {{"set", "LB9000", "1"}, "LB9000 is read-only"},
        {{"set", "LB0", "2"}, "bad value '2' for LB0 (0 or 1)"},
        {{"set", "LB0", "-1"}, "bad value '-1' for LB0 (0 or 1)"},
        {{"set", "LW0", "65536"}, "bad value '65536' for LW0 (-32768..65535)"},
        {{"set", "LW0", "-32769"}, "bad value '-32769' for LW0"},
        {{"set", "LW0", "0x10000"}, "bad value '0x10000' for LW0"},
        {{"get", "LX1"}, "'LX1' is not an address"},
        {{"get", "LW"}, "'LW' is not an address"},
        {{"get", "LW1a"}, "'LW1a' is not an address"},
        {{"get", "LW-1"}, "'LW-1' is not an address"},
        {{"get"}, "get takes one address"},
        {{"watch", "LW0", "--interval", "0"}, "bad --interval '0'"},
        {{"watch", "LW0", "--count"}, "option '--count' needs a value"},
        {{"get", "LW0", "--count", "2"}, "--interval and --count belong to watch"},
        {{"get", "LW0", "--frob"}, "unknown option '--frob'"},
        {{"frob"}, "unknown command 'frob'"},
        {{}, "no command"},
    };
    for (const Case &c : cases) {
        // The message labels the case because the last row has no arguments to show.
        SCOPED_TRACE(c.message);
        CommandResult r = panelctl(dir.file("state"), c.args);
        // Reading the state file first would give status 1 and "no panel-host running" instead.
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(count_of(r.err, "\n"), 1u) << r.err;
    }
}

}  // namespace
}  // namespace plc_test
