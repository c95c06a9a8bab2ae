// Shared main() for every test program: each run gets a fresh temporary folder
// holding an empty home folder, the XDG folders and a stand-in for the machine's
// common settings folder, so no test reads or writes the real user's or the
// machine's files, and every run starts as on a fresh machine.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ftw.h>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
    int removeEntry (const char* path, const struct stat*, int, struct FTW*)
    {
        return std::remove (path);
    }

    struct TemporaryHome
    {
        TemporaryHome()
        {
            const char* base = std::getenv ("TMPDIR");
            std::string pattern = std::string (base != nullptr && *base != 0 ? base : "/tmp") + "/quenvara2-test-XXXXXX";
            path.assign (pattern.begin(), pattern.end());
            path.push_back (0);

            if (mkdtemp (path.data()) == nullptr)
            {
                std::perror ("mkdtemp");
                std::exit (1);
            }

            // The home folder lies one level down: the window's per-user settings
            // file is found from its parent while the tests move the common one.
            const std::string root (path.data());
            const std::string home = root + "/home";
            const std::string machine = root + "/var";

            for (const auto& folder : { home, machine })
            {
                if (mkdir (folder.c_str(), 0700) != 0)
                {
                    std::perror ("mkdir");
                    std::exit (1);
                }
            }

            setenv ("HOME", home.c_str(), 1);
            setenv ("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
            setenv ("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
            setenv ("XDG_CACHE_HOME", (home + "/.cache").c_str(), 1);
            setenv ("XDG_STATE_HOME", (home + "/.local/state").c_str(), 1);
            setenv ("QUENVARA2_TEST_HOME", home.c_str(), 1);
            setenv ("QUENVARA2_TEST_SETTINGS_ROOT", machine.c_str(), 1);
        }

        ~TemporaryHome()
        {
            if (std::getenv ("QUENVARA2_KEEP_TEST_HOME") == nullptr)
                nftw (path.data(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
        }

        std::vector<char> path;
    };
}

int main (int argc, char** argv)
{
    const TemporaryHome home;
    ::testing::InitGoogleTest (&argc, argv);
    return RUN_ALL_TESTS();
}
