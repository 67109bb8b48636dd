// SPDX-License-Identifier: GPL-3.0-or-later
// The program as `cmake --install` lays it out below a temporary DESTDIR: the standard folders, a menu entry and
// AppStream metadata that pass their validators, a man page and a completion that know every option --help
// prints, and a window that takes all its artwork from the installed data folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <memory>

#include "timelapse_app/app.h"

namespace {

using testing::AnyOf;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;
using testing::UnorderedElementsAreArray;

// Installs the built program once with CMake below a temporary DESTDIR and then examines the
// resulting tree from outside, with the tools a Linux system or a packager would use. The
// constants are paths relative to the prefix; the fixture's path() makes them absolute. External
// programs go through run(), which returns exit status, output and errors as an Outcome for the
// tests to judge. The suite's set-up has to run before a test reads the shared tree, and the
// per-test set-up stops each test when the installation failed. Tests share one tree, so a test
// that changes it has to put it back.
const QString APP_ID = QStringLiteral(TIMELAPSE_APP_ID);
const QString DATA_DIR = QStringLiteral("share/framewright");
const QString DESKTOP_FILE = QStringLiteral("share/applications/%1.desktop").arg(APP_ID);
const QString METAINFO_FILE = QStringLiteral("share/metainfo/%1.metainfo.xml").arg(APP_ID);
const QString MAN_PAGE = QStringLiteral("share/man/man1/timelapse.1.gz");
const QString COMPLETION = QStringLiteral("share/bash-completion/completions/timelapse");
const QString COPYRIGHT = QStringLiteral("share/doc/framewright/copyright");
const QString CHANGELOG = QStringLiteral("share/doc/framewright/changelog.gz");

struct Outcome {
    // Stays -1 when there is no exit code to report, which happens when the program did not start
    // or crashed. A comparison with 0 or 1 therefore fails in both cases.
    int status = -1;
    std::string out;
    std::string err;
};

// Runs a program to its end and collects what it wrote. There is no time limit, so a program that
// hangs holds up the whole test run. A program that cannot be started, such as a validator that is
// not installed, is reported as status -1 with the reason in err instead of an exception.
Outcome run(const QString& program, const QStringList& arguments,
            const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment(),
            const std::string& input = {}) {
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    if (!process.waitForStarted(-1)) return {-1, "", (program + ": " + process.errorString()).toStdString()};
    process.write(input.data(), static_cast<qint64>(input.size()));
    // Closing the channel even when there is no input gives a program that reads standard input
    // its end of file; otherwise it would wait for more, and the wait below has no limit.
    process.closeWriteChannel();
    process.waitForFinished(-1);
    // The exit code means something only after a normal exit, so a crash is turned into -1 here.
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            process.readAllStandardOutput().toStdString(), process.readAllStandardError().toStdString()};
}

// An unreadable file and an empty one both give an empty string. A test that looks for the absence
// of something has to rule out the empty result first, or it would pass on a missing file.
std::string file_text(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
}

// The long options the help lists.
QStringList help_options(const std::string& help) {
    // The lookbehind keeps dashes inside a word or a longer run of dashes from counting as the
    // start of an option. From "--codec=h264" the match is "--codec", because "=" is not in the
    // character class.
    static const QRegularExpression option(QStringLiteral("(?<![\\w-])--[a-z][a-z-]*"));
    QSet<QString> found;
    // The set counts an option once even if the help mentions it several times. Its order is
    // arbitrary, so callers compare without regard to order.
    for (auto it = option.globalMatch(QString::fromStdString(help)); it.hasNext();) found.insert(it.next().captured());
    return found.values();
}

// One installation per test program, into the prefix /usr below a temporary DESTDIR.
class Installed : public testing::Test {
protected:
    // CMake puts DESTDIR in front of the absolute prefix, so /usr becomes <temporary folder>/usr
    // and no special rights are needed. The outcome is only stored here; SetUp judges it, so that
    // each test shows the installer's output on failure.
    static void SetUpTestSuite() {
        _root = std::make_unique<QTemporaryDir>();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DESTDIR"), _root->path());
        _install = std::make_unique<Outcome>(run(QStringLiteral(TIMELAPSE_CMAKE),
                                             {QStringLiteral("--install"), QStringLiteral(TIMELAPSE_BUILD_DIR),
                                              QStringLiteral("--prefix"), QStringLiteral("/usr")},
                                             environment));
    }
    // The temporary folder deletes its tree when it is destroyed, so this is the end of the
    // installation for the tests of this fixture.
    static void TearDownTestSuite() {
        _install.reset();
        _root.reset();
    }
    // A fatal failure in SetUp keeps googletest from running the test's body, so the tests may
    // take a finished installation for granted.
    void SetUp() override { ASSERT_EQ(_install->status, 0) << _install->out << _install->err; }

    static QString path(const QString& relative) { return _root->path() + QStringLiteral("/usr/") + relative; }

    // The exit status is not looked at here: a program that fails to run gives an empty list. A
    // caller that loops over the result has to check its size first.
    static QStringList installed_help_options() {
        return help_options(run(path(QStringLiteral("bin/timelapse")), {QStringLiteral("--help")}).out);
    }

    // Offers of the installed completion for `words` typed after the program's name (the last is being typed).
    static QStringList completions(const QStringList& words) {
        // The first argument is the completion file, which is sourced and shifted away; the rest
        // become the words after the program's name. For "--codec" and an empty word, COMP_WORDS
        // is (timelapse --codec "") and COMP_CWORD is 2, the index of the word being typed.
        const QString script = QStringLiteral(
            "source \"$1\"; shift; COMP_WORDS=(timelapse \"$@\"); COMP_CWORD=$#; _timelapse; "
            "printf '%s\\n' \"${COMPREPLY[@]}\"");
        // With -c, bash takes the first argument after the script as $0, so the extra "bash" is a
        // filler that makes the completion file $1.
        const Outcome offered = run(QStringLiteral("bash"), QStringList{QStringLiteral("-c"), script,
                                                                    QStringLiteral("bash"), path(COMPLETION)} + words);
        EXPECT_EQ(offered.status, 0) << offered.err;
        // With nothing to offer, printf still prints one empty line; skipping empty parts turns
        // that into an empty list.
        return QString::fromStdString(offered.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    static inline std::unique_ptr<QTemporaryDir> _root;
    static inline std::unique_ptr<Outcome> _install;
};

TEST_F(Installed, PutsEveryFileInItsStandardPlace) {
    QStringList files = {QStringLiteral("bin/timelapse"), DESKTOP_FILE, METAINFO_FILE, MAN_PAGE, COMPLETION, COPYRIGHT,
                         CHANGELOG, QStringLiteral("share/icons/hicolor/scalable/apps/%1.svg").arg(APP_ID)};
    // The list is read from the source folder, so an asset added there without being installed
    // fails this test with no change to it.
    for (const QString& asset : QDir(QStringLiteral(TIMELAPSE_SOURCE_ASSETS)).entryList(QDir::Files))
        files << DATA_DIR + QLatin1Char('/') + asset;
    for (const QString& file : files) EXPECT_TRUE(QFileInfo(path(file)).isFile()) << file.toStdString();
    EXPECT_TRUE(QFileInfo(path(QStringLiteral("bin/timelapse"))).isExecutable());
    // The program's folder holds the program alone: no artwork beside it.
    EXPECT_EQ(QDir(path(QStringLiteral("bin"))).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("timelapse")});
    for (const int size : {16, 24, 32, 48, 64, 128, 256, 512}) {
        // A missing or unreadable icon loads as a null image, whose size does not match. The
        // opaque centre pixel below catches an icon of the right size on which nothing was drawn.
        const QImage icon(path(QStringLiteral("share/icons/hicolor/%1x%1/apps/%2.png").arg(size).arg(APP_ID)));
        EXPECT_EQ(icon.size(), QSize(size, size)) << size;
        EXPECT_EQ(qAlpha(icon.pixel(size / 2, size / 2)), 255) << "the mark is drawn at " << size;
    }
}

TEST_F(Installed, MenuEntryAndMetadataPassTheirValidators) {
    const Outcome entry = run(QStringLiteral("desktop-file-validate"), {path(DESKTOP_FILE)});
    EXPECT_EQ(entry.status, 0) << entry.err;
    EXPECT_EQ(entry.out + entry.err, "");
    const Outcome metadata =
        run(QStringLiteral("appstreamcli"),
            {QStringLiteral("validate"), QStringLiteral("--pedantic"), QStringLiteral("--no-net"), path(METAINFO_FILE)});
    EXPECT_EQ(metadata.status, 0) << metadata.out << metadata.err;
    EXPECT_THAT(metadata.out, HasSubstr("Validation was successful")) << metadata.out;
    // One note may stay: this validator's list of top-level domains does not know the website's (.studio).
    static const QRegularExpression issue(QStringLiteral("^[A-Z]: .*$"), QRegularExpression::MultilineOption);
    // The validator can succeed and still print notes, so the lines that begin with a capital
    // letter and a colon are gathered and judged separately from the exit status.
    QStringList issues;
    for (auto it = issue.globalMatch(QString::fromStdString(metadata.out)); it.hasNext();) {
        const QString line = it.next().captured();
        if (!line.endsWith(QStringLiteral("cid-maybe-not-rdns ") + APP_ID)) issues << line;
    }
    EXPECT_EQ(issues, QStringList());
    const std::string metainfo = file_text(path(METAINFO_FILE));
    EXPECT_THAT(metainfo, HasSubstr(std::string("<project_license>") + timelapse::LICENSE + "</project_license>"));
    EXPECT_THAT(metainfo, HasSubstr(std::string("<release version=\"") + timelapse::VERSION + "\" date=\""));
    // The README's screenshots, each one.
    const std::string readme = file_text(QStringLiteral(TIMELAPSE_SOURCE_DIR "/README.md"));
    for (const QString& picture : QDir(QStringLiteral(TIMELAPSE_SOURCE_DIR "/docs")).entryList({"*.png"})) {
        // A picture in docs that the README does not link needs no entry in the metadata and is
        // passed over.
        if (readme.find("](docs/" + picture.toStdString() + ")") == std::string::npos) continue;
        EXPECT_THAT(metainfo, HasSubstr("/screenshots/" + picture.toStdString() + "</image>"));
    }
}

TEST_F(Installed, ProgramPrintsTheHelpOfTheBuiltOne) {
    const Outcome installed = run(path(QStringLiteral("bin/timelapse")), {QStringLiteral("--help")});
    // Two programs that both fail could print the same thing, so the installed one's status and
    // first words are checked as well as the equality.
    const Outcome built = run(QStringLiteral(TIMELAPSE_BINARY), {QStringLiteral("--help")});
    EXPECT_EQ(installed.status, 0) << installed.err;
    EXPECT_THAT(installed.out, StartsWith("usage: timelapse"));
    EXPECT_EQ(installed.out, built.out);
}

// No private libraries are shipped, so the program has no search path of its own.
TEST_F(Installed, ProgramLoadsItsLibrariesFromTheSystem) {
    const Outcome dynamic = run(QStringLiteral("readelf"), {QStringLiteral("-d"), path(QStringLiteral("bin/timelapse"))});
    ASSERT_EQ(dynamic.status, 0) << dynamic.err;
    // Shows that readelf really listed a dynamic section; without this, empty output would satisfy
    // the check for absent search paths below.
    EXPECT_THAT(dynamic.out, HasSubstr("(NEEDED)"));
    EXPECT_THAT(dynamic.out, Not(AnyOf(HasSubstr("(RUNPATH)"), HasSubstr("(RPATH)"))));
}

TEST_F(Installed, CopyrightNamesTheLicencesAndTheChangelogThisVersion) {
    const std::string copyright = file_text(path(COPYRIGHT));
    EXPECT_THAT(copyright, StartsWith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"));
    for (const char* stanza : {"\nFiles: *\n", "\nFiles: timelapse_app/gui/assets/*\n", "\nLicense: GPL-3+\n",
                               "\"/usr/share/common-licenses/GPL-3\""})
        EXPECT_THAT(copyright, HasSubstr(stanza));
    const Outcome changelog = run(QStringLiteral("gzip"), {QStringLiteral("-dc"), path(CHANGELOG)});
    ASSERT_EQ(changelog.status, 0) << changelog.err;
    EXPECT_THAT(changelog.out, StartsWith(std::string("framewright (") + timelapse::VERSION + ") "));
}

// So that two builds of the same source in different folders give the same program. Qt keeps its literal texts
// in UTF-16, hence both forms.
TEST_F(Installed, ProgramHoldsNoPathOfItsBuild) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer writes each source file's path into the program for its reports";
#endif
    const std::string program = file_text(path(QStringLiteral("bin/timelapse")));
    // An unreadable program would contain no path either and would pass the searches below.
    ASSERT_FALSE(program.empty());
    for (const QString& folder : {QStringLiteral(TIMELAPSE_SOURCE_DIR), QStringLiteral(TIMELAPSE_BUILD_DIR)}) {
        // A QString holds two bytes per code unit, so the byte length is twice its size. The
        // search works on raw bytes, so it finds the text at odd offsets too.
        const QByteArray utf16(reinterpret_cast<const char*>(folder.utf16()), folder.size() * 2);
        for (const std::string& form : {folder.toStdString(), utf16.toStdString()})
            EXPECT_EQ(program.find(form), std::string::npos) << folder.toStdString();
    }
}

TEST_F(Installed, ManPageListsEveryOptionOfTheHelpAndReadsCleanly) {
    const QStringList options = installed_help_options();
    // An empty list would make the loop below pass without checking anything.
    ASSERT_GT(options.size(), 20);
    const Outcome unpacked = run(QStringLiteral("gzip"), {QStringLiteral("-dc"), path(MAN_PAGE)});
    ASSERT_EQ(unpacked.status, 0) << unpacked.err;
    const std::string& page = unpacked.out;
    for (QString option : options) {
        // The page writes each hyphen as a backslash and a hyphen, so --bit-depth is looked for as
        // \fB\-\-bit\-depth\fR. The loop variable is a copy because replace() changes it in place.
        const QString escaped = option.replace(QLatin1Char('-'), QStringLiteral("\\-"));
        const std::string shown = "\\fB" + escaped.toStdString() + "\\fR";
        EXPECT_THAT(page, HasSubstr(shown));
    }
    // What stays on disk besides the video: the settings, the per-user cache, the reduced photos beside the video.
    const std::size_t files = page.find(".SH FILES\n");
    ASSERT_NE(files, std::string::npos);
    // The text searched runs from this heading to the next one. If FILES is the last section,
    // find() gives npos and the length is larger than what remains, which substr cuts to the end
    // of the page.
    for (const char* file : {"tarnwick/Framewright.conf", "~/.cache/tarnwick/Framewright/", "/.timelapse_cache/"})
        EXPECT_THAT(page.substr(files, page.find(".SH ", files + 1) - files), HasSubstr(file));
    // These options select the man macros, turn on all warnings and suppress the typeset output.
    // Warnings go to standard error without changing the exit status, which is why both are
    // checked.
    const QStringList all_warnings = {QStringLiteral("-man"), QStringLiteral("-ww"), QStringLiteral("-z")};
    const Outcome typeset = run(QStringLiteral("groff"), all_warnings, QProcessEnvironment::systemEnvironment(), page);
    EXPECT_EQ(typeset.status, 0);
    EXPECT_EQ(typeset.err, "");
}

TEST_F(Installed, CompletionOffersTheOptionsTheirChoicesAndFolders) {
    const QStringList options = installed_help_options();
    EXPECT_THAT(completions({QStringLiteral("--")}), UnorderedElementsAreArray(options));
    QTemporaryDir place;
    QDir(place.path()).mkdir(QStringLiteral("DCIM"));
    // Opening for writing creates the empty file, and the temporary QFile closes it at once. A
    // file next to a folder shows whether an option offers folders only or files as well.
    QFile(place.path() + QStringLiteral("/film.mp4")).open(QIODevice::WriteOnly);
    const QString folder = place.path() + QStringLiteral("/DCIM");
    const QString video = place.path() + QStringLiteral("/film.mp4");
    const QString typed = place.path() + QLatin1Char('/');
    // The last entry of words is the one being typed; an empty string stands for a cursor after a
    // space. The path after a bare --fps offers nothing, since a number belongs there, but after
    // --fps 30 the same path is a positional argument and offers the folder.
    const struct {
        QStringList words;
        QStringList offered;
    } cases[] = {
        {{QStringLiteral("--codec"), QString()},
         {QStringLiteral("h264"), QStringLiteral("h265"), QStringLiteral("prores_hq"), QStringLiteral("prores_4444")}},
        {{QStringLiteral("--bit-depth"), QString()}, {QStringLiteral("8"), QStringLiteral("10")}},
        {{QStringLiteral("--stabilize-mode"), QStringLiteral("s")}, {QStringLiteral("smooth")}},
        {{QStringLiteral("--blend-mode"), QString()}, {QStringLiteral("crossfade"), QStringLiteral("motionblur")}},
        {{QStringLiteral("--deflicker-p")}, {QStringLiteral("--deflicker-passes")}},
        // --opt=value, which bash hands over as three words.
        {{QStringLiteral("--codec"), QStringLiteral("="), QStringLiteral("h")}, {QStringLiteral("h264"), QStringLiteral("h265")}},
        {{QStringLiteral("--stabilize-mode"), QStringLiteral("="), QStringLiteral("a")}, {QStringLiteral("anchor")}},
        {{QStringLiteral("--cache-dir"), QStringLiteral("="), typed}, {folder}},
        {{QStringLiteral("--width"), QStringLiteral("o")}, {QStringLiteral("original")}},
        {{QStringLiteral("--width"), QStringLiteral("="), QString()},
         {QStringLiteral("original"), QStringLiteral("1280"), QStringLiteral("1920"), QStringLiteral("2560"),
          QStringLiteral("3840")}},
        {{QStringLiteral("--fps"), typed}, {}},
        {{QStringLiteral("--cache-dir"), typed}, {folder}},
        {{QStringLiteral("-o"), typed}, {folder, video}},
        {{QStringLiteral("--fps"), QStringLiteral("30"), typed}, {folder}},
    };
    for (const auto& c : cases)
        EXPECT_THAT(completions(c.words), UnorderedElementsAreArray(c.offered)) << c.words.join(' ').toStdString();
}

// The check that runs beside the installed program catches each way the window could go without its installed
// artwork: the data folder gone, an asset of the stylesheet gone, a brand picture's asset gone.
TEST_F(Installed, WindowOpensWithItsInstalledArtwork) {
    const QString check = path(QStringLiteral("bin/installed_window"));
    // QFile::copy refuses to overwrite, so a copy left in place would fail this line on a repeated
    // run, and the test that lists the bin folder would find a second program there. The last line
    // removes it.
    ASSERT_TRUE(QFile::copy(QStringLiteral(TIMELAPSE_INSTALLED_WINDOW), check));
    const QString data = path(DATA_DIR);
    const QString aside = data + QStringLiteral(".aside");
    const struct {
        QString removed;
        const char* named;
    } cases[] = {
        {QString(), ""},
        {QStringLiteral("check.svg"), "check.svg is not an installed file"},
        {QStringLiteral("wordmark.svg"), "a brand picture is empty"},
        {QStringLiteral("."), "no artwork folder at"},
    };
    for (const auto& c : cases) {
        // A "." stands for the whole data folder. The renamed item lands beside that folder as
        // framewright.aside, so a single asset also leaves the folder the program reads.
        const QString removed = c.removed == QStringLiteral(".") ? data : data + QLatin1Char('/') + c.removed;
        if (!c.removed.isEmpty()) {
            ASSERT_TRUE(QDir().rename(removed, aside));
        }
        const Outcome window = run(check, {data, path(DESKTOP_FILE)});
        if (!c.removed.isEmpty()) {
            // Put back before the outcome is judged, because the next case and the other tests use
            // the same tree.
            ASSERT_TRUE(QDir().rename(aside, removed));
        }
        if (c.removed.isEmpty()) {
            // The case with nothing removed shows that the check succeeds on a whole installation,
            // so the later failures come from the item taken away.
            EXPECT_EQ(window.status, 0) << window.err;
        } else {
            EXPECT_EQ(window.status, 1) << c.removed.toStdString();
            EXPECT_THAT(window.err, HasSubstr(c.named));
        }
    }
    QFile::remove(check);
}

}  // namespace
