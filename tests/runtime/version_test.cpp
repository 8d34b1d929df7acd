/*
 * Checks the version banner and the code that overwrites a process's argument area with a title.
 * The title tests first use a heap block that imitates the kernel's layout, where the bytes can be
 * compared exactly, and then the real argument area in a forked child. For that last test,
 * pointers to the original arguments are saved before main runs. In each case init_set_proc_title
 * must come before set_proc_title, since it receives the arrays from which the area is found.
 */
#include "runtime/version.h"

#include <gtest/gtest.h>
#include <sys/auxv.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "runtime/proctitle.h"
#include "support/testutil.h"

namespace {

TEST(VersionTest, VersionTextAndBanner)
{
    char buf[VERSION_BUFSIZE];
    EXPECT_STREQ(version_get(buf, ZOV_RELEASE), "8.0.15.ru9532/2026-03-09");
    EXPECT_STREQ(version_getos(), "Linux 64-bit, x86");

    std::string middle = "QUILLON 8.0.15.ru9532/2026-03-09 (Linux 64-bit, x86)";
    std::string dashes(52, '-');
    // The banner's dash lines are as long as its middle line, here 52 characters. Stopping at this
    // check makes a changed release or system text fail here, before the harder to read comparison
    // of the output.
    ASSERT_EQ(middle.size(), dashes.size());
    testing::internal::CaptureStdout();
    version_info();
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), dashes + "\n" + middle + "\n" + dashes + "\n");
}

TEST(VersionTest, LongTextsAreCutToTheBuffer)
{
    std::string release(300, '9');
    char buf[VERSION_BUFSIZE];
    // One byte of the buffer is kept for the NUL, so VERSION_BUFSIZE - 1 characters remain.
    EXPECT_EQ(std::string(version_get(buf, release.c_str())), release.substr(0, VERSION_BUFSIZE - 1));

    // The dash lines follow the cut middle line.
    std::string product(300, 'P');
    testing::internal::CaptureStdout();
    version_info2(product.c_str(), "1");
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    std::string dashes(VERSION_BUFSIZE - 1, '-');
    EXPECT_EQ(out, dashes + "\n" + product.substr(0, VERSION_BUFSIZE - 1) + "\n" + dashes + "\n");
}

// Strings laid out one behind the other in a heap block of exactly their size, as the
// kernel lays out arguments and environment, so AddressSanitizer sees any write past the
// area.
struct Layout {
    // Owns the memory that argv and envp point into. Returning a Layout by value keeps those
    // pointers valid, because a move hands over the heap block without changing its address.
    std::unique_ptr<char[]> block;
    size_t size = 0;
    std::vector<char *> argv, envp;
};

Layout make_layout(const std::vector<std::string> &args, const std::vector<std::string> &env)
{
    Layout l;
    for (const auto &s : args)
        l.size += s.size() + 1;
    for (const auto &s : env)
        l.size += s.size() + 1;
    // The block must have its final size before any string is copied, as the vectors store
    // addresses inside it.
    l.block = std::make_unique<char[]>(l.size);
    char *p = l.block.get();
    auto put = [&](const std::string &s, std::vector<char *> &v) {
        memcpy(p, s.c_str(), s.size() + 1);
        v.push_back(p);
        p += s.size() + 1;
    };
    for (const auto &s : args)
        put(s, l.argv);
    for (const auto &s : env)
        put(s, l.envp);
    // The arrays end in a null pointer like those given to main. These entries are not part of the
    // block, so size does not count them.
    l.argv.push_back(nullptr);
    l.envp.push_back(nullptr);
    return l;
}

TEST(ProcTitleTest, TitleStaysInsideTheArea)
{
    struct Case {
        std::vector<std::string> args, env;
        std::string title;
        // Four bytes of the area stay zero behind the longest title: 5 + 5 + 4 + 5 = 19 bytes
        // leave 15 characters. Without an environment, 5 + 3 + 5 = 13 leave 9. Comparing the whole
        // block also shows that remains of the old arguments were cleared.
        std::string expected; // the whole block afterwards
    };
    const std::string z(1, '\0');
    const Case cases[] = {
        // The area takes the environment in: 19 bytes, room for 15 characters.
        {{"zovd", "--fg"}, {"A=1", "B=22"}, "zovd - fork helper",
         "zovd - fork hel" + std::string(4, '\0')},
        {{"zovd", "--fg"}, {"A=1", "B=22"}, "w", "w" + std::string(18, '\0')},
        {{"zovd", "-x", "--fg"}, {}, "abcdefghij", "abcdefghi" + std::string(4, '\0')},
        // Too small for any title: left alone.
        {{"z"}, {}, "title", "z" + z},
    };
    for (const Case &c : cases) {
        Layout l = make_layout(c.args, c.env);
        init_set_proc_title(l.argv.data(), l.envp.data());
        set_proc_title("%s", c.title.c_str());
        EXPECT_EQ(std::string(l.block.get(), l.size), c.expected) << c.title;
        if (c.args.size() > 1) {
            // The second argument's text has been overwritten, so the array must now end after the
            // first.
            EXPECT_EQ(l.argv[1], nullptr);
        }
        // The environment strings were moved out of the area before it was written.
        for (size_t i = 0; i < c.env.size(); i++) {
            EXPECT_EQ(std::string(l.envp[i]), c.env[i]);
            EXPECT_TRUE(l.envp[i] < l.block.get() || l.envp[i] >= l.block.get() + l.size);
        }
    }
}

TEST(ProcTitleTest, AreaEndsAtTheFirstStringThatDoesNotFollowOn)
{
    std::string elsewhere = "HOME=/root";
    Layout l = make_layout({"zovd", "--fg"}, {"A=1"});
    // An argument that lies elsewhere ends the area after "zovd": room for one character.
    std::string far_arg = "far";
    char *args[] = {l.argv[0], far_arg.data(), l.argv[1], nullptr};
    char *env[] = {elsewhere.data(), nullptr};
    init_set_proc_title(args, env);
    set_proc_title("%s-%d", "long", 12345);
    // "zovd" and its NUL make an area of 5 bytes, and 5 - 4 leaves one character. The strings
    // behind it in the block do not belong to the area and must be unchanged.
    EXPECT_EQ(std::string(l.block.get(), l.size), std::string("l\0\0\0\0--fg\0A=1\0", 14));
    EXPECT_EQ(far_arg, "far");
    EXPECT_EQ(env[0], elsewhere.data());
    EXPECT_EQ(args[1], nullptr);
}

// The real argument vector and environment as the kernel laid them out, copied before
// the test program's main can change the arrays.
char **real_argv;
char **real_envp;

// Copies only the pointers; the strings stay where the kernel put them, which the title test
// depends on. calloc with one extra element supplies the closing null pointer.
void capture_args(int argc, char **argv, char **envp)
{
    real_argv = static_cast<char **>(calloc(argc + 1, sizeof(char *)));
    for (int i = 0; i < argc; i++)
        real_argv[i] = argv[i];
    int n = 0;
    while (envp[n] != nullptr)
        n++;
    real_envp = static_cast<char **>(calloc(n + 1, sizeof(char *)));
    for (int i = 0; i < n; i++)
        real_envp[i] = envp[i];
}
// glibc calls the entries of .init_array with argc, argv and envp before main. The used attribute
// is needed because nothing refers to this variable, and the compiler could otherwise drop it.
__attribute__((section(".init_array"), used)) void (*capture_args_entry)(int, char **,
                                                                          char **) = capture_args;

// In a child, so that the test program keeps its own title.
TEST(ProcTitleTest, RealTitleIsCutToTheArgumentAndEnvironmentArea)
{
    ASSERT_NE(real_argv, nullptr);
    ASSERT_NE(real_argv[0], nullptr);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        close(fds[0]);
        std::vector<std::string> env_before;
        for (char **e = environ; *e != nullptr; e++)
            env_before.emplace_back(*e);
        // The kernel stores the program's path behind the environment strings, so a title running
        // past the area would damage it.
        const char *execfn = reinterpret_cast<const char *>(getauxval(AT_EXECFN));
        std::string execfn_before = execfn ? execfn : "";
        // The kernel places the strings one behind the other.
        char *last = real_argv[0];
        for (char **a = real_argv; *a != nullptr; a++)
            last = *a;
        for (char **e = real_envp; *e != nullptr; e++)
            last = *e;
        // The difference is the area size less its last NUL, so room is the size minus 3 and the
        // expected title has room - 1 characters. For 19 bytes that is 18 - 2 = 16, and then 15,
        // as in the table above.
        long room = last + strlen(last) - real_argv[0] - 2;

        std::string title;
        while (title.size() < 8191)
            title += "0123456789";
        title.resize(8191);
        init_set_proc_title(real_argv, real_envp);
        set_proc_title("%s", title.c_str());

        std::string expected = title.substr(0, room - 1);
        std::string cmdline = read_file("/proc/self/cmdline");
        // The zeros that pad the area may show up in cmdline as well, so only the text before the
        // first NUL is compared.
        cmdline = cmdline.substr(0, cmdline.find('\0'));
        std::vector<std::string> env_after;
        for (char **e = environ; *e != nullptr; e++)
            env_after.emplace_back(*e);
        std::string report;
        report += cmdline == expected ? "cmdline ok\n" : "cmdline is " + cmdline + "\n";
        report += env_after == env_before ? "env ok\n" : "env changed\n";
        report += (execfn ? execfn : "") == execfn_before ? "execfn ok\n" : "execfn changed\n";
        if (write(fds[1], report.data(), report.size()) != (ssize_t)report.size())
            _exit(2);
        // _exit skips exit handlers and the flushing of stdio buffers inherited from the parent,
        // which would otherwise be written twice.
        _exit(0);
    }
    // Without this the parent would hold a write end itself, and the read loop would never see the
    // end of the data.
    close(fds[1]);
    std::string report;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0)
        report.append(buf, n);
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(report, "cmdline ok\nenv ok\nexecfn ok\n");
}

} // namespace
