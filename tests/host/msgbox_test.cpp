/*
 * Exercises MessageBox through the backends picked by the CORVANE_UI environment variable. The
 * recorder appends each box to a file and answers from a suffix of its setting. The silent backend
 * gives the default button. The terminal and automatic backends run in forked children whose
 * standard streams are files. Every setenv is followed by ResetMessageBoxBackend so the next box
 * sees the new value, and TearDown clears both so no setting reaches a later test.
 */
#include "host/msgbox.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/host/fixture.h"

namespace corvane::host {
namespace {

using testing::ReadText;

class MessageBoxTest : public ::testing::Test {
protected:
    void TearDown() override {
        ::unsetenv("CORVANE_UI");
        ResetMessageBoxBackend();
    }
    void Use(const std::string& ui) {
        ::setenv("CORVANE_UI", ui.c_str(), 1);
        ResetMessageBoxBackend();
    }
    testing::TempDir tmp_;
};

TEST_F(MessageBoxTest, RecorderWritesEachBoxAndGivesTheAnswer) {
    const std::string file = tmp_ / "boxes.txt";
    // The answer suffix names a button, and defaultButton counts from 1, so the case with no
    // suffix and default 2 on YesNo gets No. A suffix naming a button the box lacks, or a default
    // past the last button, falls back as the case notes show.
    struct Case {
        const char* answer;  // suffix of record:FILE, or empty
        Buttons buttons;
        Icon icon;
        int defaultButton;
        int result;
        const char* block;
    };
    const Case cases[] = {
        {"", Buttons::Ok, Icon::Information, 1, kIdOk,
         "Caption: Tallymark\nIcon: Information\nButtons: OK\nText: Version 3.6.1.300\n\n"},
        {":no", Buttons::YesNo, Icon::Question, 1, kIdNo,
         "Caption: Tallymark\nIcon: Question\nButtons: YesNo\nText: Version 3.6.1.300\n\n"},
        {":yes", Buttons::YesNo, Icon::Question, 2, kIdYes,
         "Caption: Tallymark\nIcon: Question\nButtons: YesNo\nText: Version 3.6.1.300\n\n"},
        {"", Buttons::YesNo, Icon::Question, 2, kIdNo,
         "Caption: Tallymark\nIcon: Question\nButtons: YesNo\nText: Version 3.6.1.300\n\n"},
        {":yes", Buttons::OkCancel, Icon::Exclamation, 2, kIdCancel,  // no Yes button: the default
         "Caption: Tallymark\nIcon: Exclamation\nButtons: OKCancel\nText: Version 3.6.1.300\n\n"},
        {":retry", Buttons::RetryCancel, Icon::Stop, 2, kIdRetry,
         "Caption: Tallymark\nIcon: Stop\nButtons: RetryCancel\nText: Version 3.6.1.300\n\n"},
        {"", Buttons::YesNoCancel, Icon::None, 9, kIdYes,  // out of range: the first button
         "Caption: Tallymark\nIcon: None\nButtons: YesNoCancel\nText: Version 3.6.1.300\n\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        // The recorder appends, so the file is removed first and only this case's block is
        // compared.
        std::filesystem::remove(file);
        Use("record:" + file + c.answer);
        // Whatever the answer, the recorded block is Caption, Icon, Buttons and Text lines
        // followed by one empty line.
        EXPECT_EQ(MessageBox("Version 3.6.1.300", "Tallymark", c.buttons, c.icon, c.defaultButton),
                  c.result);
        EXPECT_EQ(ReadText(file), c.block);
    }
    // Boxes are appended; texts keep their lines.
    std::filesystem::remove(file);
    Use("record:" + file);
    MessageBox("first", "A", Buttons::Ok, Icon::None);
    // A newline inside the text is written as is, so the Text line runs on to a second line and
    // the block still ends with one empty line.
    MessageBox("line one\nline two", "B", Buttons::Ok, Icon::Stop);
    EXPECT_EQ(ReadText(file),
              "Caption: A\nIcon: None\nButtons: OK\nText: first\n\n"
              "Caption: B\nIcon: Stop\nButtons: OK\nText: line one\nline two\n\n");
}

TEST_F(MessageBoxTest, SilentAnswersTheDefault) {
    Use("silent");
    // With default 2 on YesNo the answer is No; with no default argument OkCancel answers Ok, so
    // the omitted default is the first button.
    EXPECT_EQ(MessageBox("t", "c", Buttons::YesNo, Icon::Question, 2), kIdNo);
    EXPECT_EQ(MessageBox("t", "c", Buttons::OkCancel, Icon::Question), kIdOk);
}

// Runs one box in a child with the given standard input; returns its answer and
// what it printed on standard output and standard error.
struct ChildBox {
    int answer = -1;
    std::string out, err;
};

// The answer travels back as the child's exit status, so it has to fit in 0..255.
ChildBox RunInChild(const testing::TempDir& tmp, const std::string& ui, const std::string& input,
                    Buttons buttons) {
    testing::WriteText(tmp / "in.txt", input);
    pid_t pid = ::fork();
    if (pid == 0) {
        int in = ::open((tmp / "in.txt").c_str(), O_RDONLY);
        int out = ::open((tmp / "out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = ::open((tmp / "err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::setenv("CORVANE_UI", ui.c_str(), 1);
        // The backend is reset in the child after its own setenv, so the choice is made from this
        // child's CORVANE_UI.
        ResetMessageBoxBackend();
        int answer = MessageBox("Scan this machine now?", "Tallymark", buttons, Icon::Question, 1);
        // _exit skips the C library's buffers, so without this flush out.txt could stay empty.
        std::fflush(stdout);
        ::_exit(answer);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ChildBox r;
    // WIFEXITED is false when a signal ended the child; -1 then marks that no answer came back.
    r.answer = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = ReadText(tmp / "out.txt");
    r.err = ReadText(tmp / "err.txt");
    return r;
}

TEST_F(MessageBoxTest, TerminalAndAutomaticBackends) {
    // Without a terminal the box goes to standard error and takes the default.
    ChildBox a = RunInChild(tmp_, "auto", "n\n", Buttons::YesNo);
    EXPECT_EQ(a.answer, kIdYes);
    EXPECT_NE(a.err.find("Scan this machine now?"), std::string::npos);
    EXPECT_NE(a.err.find("Tallymark"), std::string::npos);
    EXPECT_EQ(a.out, "");

    struct Case {
        const char* input;
        Buttons buttons;
        int answer;
    };
    // The tty backend reads in.txt even though it is no terminal. n and yes pick their buttons, an
    // empty line or end of input takes the default Yes, an unknown reply x is followed by the next
    // line, and c picks Cancel.
    const Case cases[] = {
        {"n\n", Buttons::YesNo, kIdNo},    {"yes\n", Buttons::YesNo, kIdYes},
        {"\n", Buttons::YesNo, kIdYes},    {"", Buttons::YesNo, kIdYes},
        {"x\nn\n", Buttons::YesNo, kIdNo}, {"c\n", Buttons::OkCancel, kIdCancel},
        {"", Buttons::Ok, kIdOk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        ChildBox t = RunInChild(tmp_, "tty", c.input, c.buttons);
        EXPECT_EQ(t.answer, c.answer);
        // Here the prompt goes to standard output.
        EXPECT_NE(t.out.find("Scan this machine now?"), std::string::npos);
    }
}

}  // namespace
}  // namespace corvane::host
