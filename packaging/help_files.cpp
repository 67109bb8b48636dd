// SPDX-License-Identifier: GPL-3.0-or-later
// Writes the man page and the bash completion of the command line from its option declarations, at build time,
// so that neither can fall behind --help.
#include <boost/program_options.hpp>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "timelapse_app/app.h"
#include "timelapse_app/cli.h"
#include "timelapse_app/options.h"

namespace po = boost::program_options;

namespace {

using Option = po::option_description;

// Text for a roff line: dashes as minus signs (so that copied options work), backslashes escaped, characters
// beyond ASCII as glyph names, and never taken for a request.
std::string roff(const std::string& text) {
    std::string out;
    // The loop has no step of its own: an ASCII byte advances i by one, a longer UTF-8 sequence by
    // its whole length.
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            out += lead == '-' ? "\\-" : lead == '\\' ? "\\e" : std::string(1, static_cast<char>(lead));
            ++i;
            continue;
        }
        const int length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        // The shifted mask keeps the payload bits of the lead byte, and each following byte adds
        // six more. For E2 80 A6 the length is 3 and the mask 0x0F, so code runs 0x2, 0x80, 0x2026
        // and the glyph is \[u2026].
        unsigned code = lead & (0x7F >> length);
        // The bound on i + k keeps a sequence cut off at the end of the text from being read past
        // it; i += length then ends the outer loop.
        for (int k = 1; k < length && i + k < text.size(); ++k) code = code << 6 | (text[i + k] & 0x3F);
        char glyph[16];
        // Four digits are the minimum, so U+00E9 becomes \[u00E9]. The longest form has six digits
        // and fits the buffer with its terminator.
        std::snprintf(glyph, sizeof glyph, "\\[u%04X]", code);
        out += glyph;
        i += length;
    }
    // The inserted \& prints nothing, so it does no harm when the text ends up in the middle of a
    // line.
    if (out.starts_with('.') || out.starts_with('\'')) out.insert(0, "\\&");
    return out;
}

// The text is escaped before the font codes go round it; passing the result through roff() again
// would turn those codes into printed backslashes. The closing \fR returns to roman, so bold and
// italic cannot be nested.
std::string bold(const std::string& text) { return "\\fB" + roff(text) + "\\fR"; }
std::string italic(const std::string& text) { return "\\fI" + roff(text) + "\\fR"; }

// A switch accepts zero tokens, so only options that consume an argument get a placeholder in the
// man page and a case in the completion.
bool takes_value(const Option& option) { return option.semantic()->max_tokens() > 0; }

// "-h" for an option with a one-letter name, else empty.
std::string short_name(const Option& option) {
    const std::string shown = option.format_name();  // "-h [ --help ]" or "--fps"
    return shown.starts_with("--") ? std::string() : shown.substr(0, shown.find(' '));
}

// The group each option is listed under: the table keeps its groups' captions only for printing, so they are read
// back from its own printout ("video:" lines above the options they head).
std::map<std::string, std::string> printed_groups(const po::options_description& table) {
    std::ostringstream printed;
    printed << table;
    std::istringstream lines(printed.str());
    std::map<std::string, std::string> group_of;
    std::string line;
    std::string caption;
    while (std::getline(lines, line)) {
        // Captions start in the first column and end with a colon, while option lines are
        // indented. The caption lives outside the loop because it applies to every option line
        // until the next one.
        if (!line.empty() && line[0] != ' ' && line.back() == ':') caption = line.substr(0, line.size() - 1);
        for (const auto& option : table.options()) {
            const std::string head = "  " + option->format_name();
            // The name must be followed by a space or the end of the line; otherwise an option
            // would also claim the line of a longer one that begins with the same letters.
            if (line.starts_with(head) && (line.size() == head.size() || line[head.size()] == ' '))
                group_of[option->long_name()] = caption;
        }
    }
    return group_of;
}

// "usage: timelapse [-h] [options] dcim" as a synopsis: the program bold, options bold, placeholders italic.
std::string synopsis(const std::string& usage) {
    // Without a colon, find() returns npos, and npos + 1 wraps to 0, so the whole text is taken as
    // the usage.
    std::istringstream words(usage.substr(usage.find(':') + 1));
    std::string word;
    words >> word;
    std::string out = bold(word);
    while (words >> word) {
        // Both brackets must be in the same word, as in "[-h]", which becomes a bold -h between
        // roman brackets. A group with a space inside would be split by the stream and not be
        // recognised.
        const bool bracketed = word.starts_with('[') && word.ends_with(']');
        const std::string inner = bracketed ? word.substr(1, word.size() - 2) : word;
        const std::string shown = inner.starts_with('-') ? bold(inner) : italic(inner);
        out += " " + (bracketed ? "[" + shown + "]" : shown);
    }
    return out;
}

void write_option(std::ostream& out, const Option& option) {
    // After .TP the next input line is the hanging tag and what follows is the indented text, so
    // names and placeholder must stay on one line and the description start on another.
    out << ".TP\n";
    const std::string letter = short_name(option);
    if (!letter.empty()) out << bold(letter) << ", ";
    out << bold("--" + option.long_name());
    if (takes_value(option)) out << " " << italic(option.semantic()->name());
    out << "\n" << roff(option.description()) << "\n";
}

// What the program leaves on disk besides the video; removing the package leaves all of it (the user's files).
void write_files(std::ostream& out) {
    out << ".SH FILES\n"
        << ".TP\n" << italic("dir") << roff("/.timelapse_cache/") << "\n"
        << roff("The reduced photos of a build, beside the video in folder ") << italic("dir")
        << roff(" (or in the folder ") << bold("--cache-dir") << roff(" names), reused by the next build at the same width.")
        << "\n"
        << ".TP\n" << roff("~/.config/tarnwick/Framewright.conf") << "\n"
        << roff("The window's settings, below $XDG_CONFIG_HOME when it is set.") << "\n"
        << ".TP\n" << roff("~/.cache/tarnwick/Framewright/") << "\n"
        << roff("The window's per-user cache, below $XDG_CACHE_HOME when it is set: preview thumbnails and the "
                "measured brightness, exposures, motion and capture times of the photos.")
        << "\n";
}

void write_man_page(std::ostream& out, const timelapse::HelpDeclaration& help) {
    std::string summary = help.description;
    // The NAME line wants a phrase, so "Builds a video." becomes "builds a video". The cast to
    // unsigned char is needed because tolower is undefined for negative values.
    summary[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(summary[0])));
    if (summary.ends_with('.')) summary.pop_back();
    // Ragged right without hyphenation: option names and paths must not be broken.
    out << ".TH TIMELAPSE 1 \"\" \"Framewright " << timelapse::VERSION << "\" \"User Commands\"\n"
        << ".nh\n.ad l\n"
        << ".SH NAME\ntimelapse \\- " << roff(summary) << "\n"
        << ".SH SYNOPSIS\n" << synopsis(help.usage) << "\n.br\n" << bold("timelapse") << "\n"
        << ".SH DESCRIPTION\n" << roff(help.description) << "\n"
        << ".PP\n" << italic("dcim") << roff(" is a camera card's DCIM folder; the photos of its numbered sub-folders "
                                                "are ordered naturally by folder and file name. The video is written "
                                                "beside it unless ")
        << bold("--output") << roff(" says otherwise, and the reduced photos are kept in a cache beside the video "
                                    "for the next build.")
        << "\n.PP\n" << roff("Without arguments, ") << bold("timelapse")
        << roff(" opens its desktop window (Velkora) with a live preview of the build.") << "\n";
    const po::options_description& table = help.options;
    const std::map<std::string, std::string> group_of = printed_groups(table);
    out << ".SH OPTIONS\n";
    std::string group = "options";  // the general group is the section itself
    // A heading is written whenever the group changes, so the options of one group must be
    // adjacent in the table or its heading appears twice. An option not found in the printout
    // stays under the current heading.
    for (const auto& option : table.options()) {
        const auto found = group_of.find(option->long_name());
        if (found != group_of.end() && found->second != group) {
            group = found->second;
            out << ".SS " << roff(group) << "\n";
        }
        write_option(out, *option);
    }
    // Unlike the options, the exit codes and the examples below are fixed text and must be changed
    // by hand along with the program.
    out << ".SH EXIT STATUS\n"
        << ".TP\n0\n" << roff("The video was written, or the report, the help or the version printed.") << "\n"
        << ".TP\n1\n" << roff("The build failed; the message says why.") << "\n"
        << ".TP\n2\n" << roff("A usage error: nothing was read.") << "\n"
        << ".TP\n130\n"
        << roff("Interrupted (Ctrl-C, kill, a closed terminal or pipe): the partial video is removed and an existing "
                "video is left as it was.")
        << "\n";
    write_files(out);
    out << ".SH EXAMPLES\n"
        << ".EX\n" << roff("timelapse DCIM -o ~/film.mp4 --fps 30 --codec h265") << "\n"
        << roff("timelapse DCIM --skip-dark --deflicker --stabilize") << "\n"
        << roff("timelapse DCIM --diagnose-darkness") << "\n.EE\n";
}

// The shell words that complete an option's value, or empty when any value goes (numbers, regions).
std::string value_completion(const Option& option) {
    // A width is "original" or any number: those the window offers are offered.
    if (option.long_name() == "width") {
        std::string words = "original";
        for (const int width : timelapse::option::WIDTH_PRESETS) words += " " + std::to_string(width);
        // The words stand in single quotes in the script, so none may contain one. $cur is left
        // for bash to expand at completion time.
        return "compgen -W '" + words + "' -- \"$cur\"";
    }
    const std::string value = option.semantic()->name();
    // A placeholder in braces lists the choices: "{a,b}" becomes the word list "a b".
    if (value.starts_with('{') && value.ends_with('}')) {
        std::string words = value.substr(1, value.size() - 2);
        for (char& c : words)
            if (c == ',') c = ' ';
        return "compgen -W '" + words + "' -- \"$cur\"";
    }
    if (value.ends_with("DIR")) return "compgen -d -- \"$cur\"";
    if (value == "OUTPUT") return "compgen -f -- \"$cur\"";
    // An empty result still gets a case in the script, one that offers nothing.
    return {};
}

void write_completion(std::ostream& out, const po::options_description& table) {
    std::string words;
    // Keyed by the completion command, so options completed the same way share one case arm.
    std::map<std::string, std::vector<std::string>> names_by_completion;
    for (const auto& option : table.options()) {
        std::string names = short_name(*option);
        // Names are joined as a case pattern, "-h|--help"; the same string serves the word list
        // once its bars become spaces.
        names += (names.empty() ? "--" : "|--") + option->long_name();
        words += (words.empty() ? "" : " ") + names;
        if (takes_value(*option)) names_by_completion[value_completion(*option)].push_back(names);
    }
    for (char& c : words)
        if (c == '|') c = ' ';
    // Worked through for "--codec=h2": bash sees "--codec", "=" and "h2", so prev is "=" and is
    // moved back one word to "--codec". With nothing typed after the sign, cur is "=" itself and
    // is emptied so that all choices match.
    out << "# bash completion for timelapse: its options, their choices, and folders for the DCIM argument.\n"
        << "_timelapse()\n{\n"
        << "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
        << "    # --opt=value: bash makes \"=\" a word of its own.\n"
        << "    if [[ $cur == = ]]; then\n"
        << "        cur=\n"
        << "    elif [[ $prev == = ]]; then\n"
        << "        prev=${COMP_WORDS[COMP_CWORD-2]}\n"
        << "    fi\n"
        << "    COMPREPLY=()\n"
        << "    case $prev in\n";
    for (const auto& [completion, names] : names_by_completion) {
        std::string pattern;
        for (const std::string& name : names) pattern += (pattern.empty() ? "" : "|") + name;
        out << "        " << pattern << ")\n";
        // mapfile takes one candidate per line, so folder names with spaces stay whole.
        if (!completion.empty()) out << "            mapfile -t COMPREPLY < <(" << completion << ")\n";
        // The return also stands for free values: without it, the code after the case would offer
        // folders where a number is expected.
        out << "            return ;;\n";
    }
    // Reached only when the previous word is not an option with a value. "-o filenames" makes
    // readline quote the results and mark folders with a slash.
    out << "    esac\n"
        << "    if [[ $cur == -* ]]; then\n"
        << "        mapfile -t COMPREPLY < <(compgen -W '" << words << "' -- \"$cur\")\n"
        << "    else\n"
        << "        mapfile -t COMPREPLY < <(compgen -d -- \"$cur\")\n"
        << "    fi\n"
        << "}\n"
        << "complete -o filenames -F _timelapse timelapse\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: help_files MAN_PAGE COMPLETION\n";
        return 2;
    }
    const timelapse::HelpDeclaration help = timelapse::help_declaration();
    std::ofstream man(argv[1]);
    write_man_page(man, help);
    std::ofstream completion(argv[2]);
    write_completion(completion, help.options);
    // Closing comes before the check because buffered output may fail only when it is flushed, on
    // a full disk for instance. A file that could not be opened also leaves its stream failed, so
    // one test covers opening, writing and closing.
    man.close();
    completion.close();
    if (!man || !completion) {
        std::cerr << "help_files: cannot write " << argv[1] << " or " << argv[2] << "\n";
        return 1;
    }
    return 0;
}
