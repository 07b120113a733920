// Attacks on the paths a root run checks and then changes: a user's folder
// swapped for a link between the two, a FIFO where a file is compared, the
// twin folder beside a shell in a user's folder. See attack_table.h.
#include "attack_table.h"

using namespace vx::e2e;
using namespace vx::e2e::attacks;

namespace {

const Attack kPathAttacks[] = {
    // The folder is swapped for a link to /etc after root checked the
    // command and placed the shell copy, before the command is moved aside.
    {"EnableFolderSwappedBetweenCheckAndChange",
     "cp -p /etc/shadow /tmp/shadow.before",
     "mkdir ~/bin && : > ~/bin/shadow && chmod 755 ~/bin/shadow",
     {{"-q"}},
     "",  // the fallback shell is in place: the first rename is the shell copy's
     {"-e", "-c", "/home/" + kAttacker + "/bin/shadow"},
     after("rename,renameat,renameat2", "mv ~/bin ~/bin.old && ln -s /etc ~/bin"),
     "cmp /etc/shadow /tmp/shadow.before && test ! -L /etc/shadow && test ! -e /etc/shadow.vxaudit && "
     "test ! -e /etc/qvxsh"},
    // The folder of a suspended command is swapped for a link to /etc
    // before the resume wraps it again.
    {"ResumeFolderSwappedWhileSuspended",
     "cp -p /etc/hosts /tmp/hosts.before",
     "mkdir ~/bin && cp /usr/bin/true ~/bin/hosts",
     {{"-e", "-c", "/home/" + kAttacker + "/bin/hosts"}, {"-s"}},
     "mv ~/bin ~/bin.old && ln -s /etc ~/bin",
     {"-r"},
     {},
     "cmp /etc/hosts /tmp/hosts.before && test ! -L /etc/hosts && test ! -e /etc/hosts.vxaudit && "
     "getent hosts localhost"},
    // A tracked wrapper pointed at a FIFO, an empty shell copy beside it:
    // the tracking rewrite of an unrelated command compares the two.
    {"DisableCommandWithAFifoAtATrackedWrapper",
     "",
     "mkdir ~/bin && cp /usr/bin/true ~/bin/tool",
     {{"-e", "-c", "/home/" + kAttacker + "/bin/tool"}, {"-e", "-c", "/usr/bin/id"}},
     "cd ~/bin && mkfifo fifo && ln -sfn fifo tool && rm qvxsh && : > qvxsh",
     {"-d", "-c", "/usr/bin/id"},
     {},
     "test ! -L /usr/bin/id && test ! -e /usr/bin/id.vxaudit"},
    // The twin folder beside a shell in the user's folder is swapped for a
    // link to a private folder between its creation and its mode change.
    {"EnableTwinFolderSwappedBeforeItsModeIsSet",
     "mkdir -m 700 /root/private && cp /bin/sh ~/sh && chown " + kAttacker + " ~/sh && echo ~/sh >> /etc/shells",
     "",
     {},
     "",
     {"-e"},
     after("mkdir,mkdirat", "mv ~/qvxx ~/qvxx.old && ln -s /root/private ~/qvxx",
           {"/home/" + kAttacker, "/home/" + kAttacker + "/qvxx", "/home/" + kAttacker + "/qvxx/"}),
     "test \"$(stat -c %a /root/private)\" = 700 && test -z \"$(ls -A /root/private)\""},
    // The twin folder is swapped for a link to /etc before session auditing
    // is disabled, which clears old twins from it.
    {"DisableTwinFolderSwappedForALink",
     "touch /etc/canary.old && cp /bin/sh ~/sh && chown " + kAttacker + " ~/sh && echo ~/sh >> /etc/shells",
     "",
     {{"-e"}},
     "mv ~/qvxx ~/qvxx.old && ln -s /etc ~/qvxx",
     {"-d"},
     {},
     "test -e /etc/canary.old"},
};

}  // namespace

TEST_P(AttackTable, LeavesTheVictimAloneAndTheRunFinishes) { play(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Paths, AttackTable, ::testing::ValuesIn(kPathAttacks), attackName);
