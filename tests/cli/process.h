// Running vw3conv as a child process with chosen standard streams.
#ifndef VW3_CLI_PROCESS_H
#define VW3_CLI_PROCESS_H

#include <string>
#include <vector>

struct Invocation {
    enum class Out { Capture, DevFull, ClosedPipe };
    std::vector<std::string> args;    // after the program name
    std::string input;                // written to the child's standard input
    bool stdinIsNull = false;         // /dev/null instead of `input`
    std::string stdinFile;            // this file instead of `input`
    std::vector<std::string> env;     // NAME=VALUE added to the environment
    std::string cwd;                  // the child's working directory ("": the test's)
    Out out = Out::Capture;
};

struct Result {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
    int outPipeSize = -1; // the standard output pipe's size once it ended (Capture)
};

Result run(const Invocation &spec);
// vw3conv with these arguments, nothing on standard input.
Result run(std::vector<std::string> args);

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &bytes);

// A fresh directory under TMPDIR, removed with its files at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }
    std::vector<std::string> files() const; // names, sorted

private:
    std::string path_;
};

#endif
