#include "command_line.h"

#include <algorithm>
#include <string_view>
#include <vector>

namespace {

std::string Quoted(const std::string& text) {
    return "'" + text + "'";
}

// Two of CLI11's messages in the words of other Unix tools: "--quiet takes no value" for a flag
// given one, "--port needs a value" for an option given none.
std::string UsageMessage(const CLI::ParseError& error) {
    const std::string message = error.what();
    constexpr std::string_view FLAG_GIVEN_VALUE = " was given a disallowed flag override";
    if (message.ends_with(FLAG_GIVEN_VALUE)) {
        // CLI11 names the flag without its dashes.
        const std::string name = message.substr(0, message.size() - FLAG_GIVEN_VALUE.size());
        return (name.starts_with("-") ? ""
                : name.size() == 1    ? "-"
                                      : "--") +
               name + " takes no value";
    }
    constexpr std::string_view NO_VALUE = ": 1 required ";
    const std::size_t noValue = message.find(NO_VALUE);
    if (noValue != std::string::npos && message.ends_with(" missing")) {
        return message.substr(0, noValue) + " needs a value";
    }
    return message;
}

}  // namespace

void PrepareCommandLine(CLI::App& app) {
    app.option_defaults()
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
        ->disable_flag_override();
    // Unknown arguments are kept, so that the message can name the first in the tool's words.
    app.allow_extras();
}

CommandLine ParseCommandLine(CLI::App& app, std::span<const char* const> arguments) {
    // CLI11 takes the arguments last first.
    std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        return {CommandLineOutcome::HELP, app.help()};
    } catch (const CLI::CallForVersion& version) {
        return {CommandLineOutcome::VERSION, std::string(version.what()) + "\n"};
    } catch (const CLI::ParseError& error) {
        return {CommandLineOutcome::USAGE_ERROR, UsageMessage(error)};
    }
    std::vector<std::string> extras = app.remaining();
    if (app.remaining_size() < extras.size()) {
        // CLI11 keeps the "--" that ended the options among them: it is no argument.
        extras.erase(std::find(extras.begin(), extras.end(), "--"));
    }
    if (!extras.empty()) {
        const std::string& first = extras.front();
        const bool option = first.size() > 1 && first[0] == '-';
        return {CommandLineOutcome::USAGE_ERROR,
                (option ? "unknown option " : "unexpected argument ") + Quoted(first)};
    }
    return {CommandLineOutcome::RUN, ""};
}

int ReportCommandLine(const CommandLine& commandLine, const char* program, std::FILE* out,
                      std::FILE* err) {
    switch (commandLine.outcome) {
        case CommandLineOutcome::RUN:
            return -1;
        case CommandLineOutcome::HELP:
        case CommandLineOutcome::VERSION:
            std::fputs(commandLine.text.c_str(), out);
            return 0;
        case CommandLineOutcome::USAGE_ERROR:
            break;
    }
    std::fprintf(err, "%s: %s\nTry '%s --help' for more information.\n", program,
                 commandLine.text.c_str(), program);
    return EXIT_USAGE;
}
