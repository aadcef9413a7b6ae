# Writes gaugehost's manual page and its bash completion from the program's own help, so that
# neither can tell of a command or an option the program does not have.
#   cmake -DGAUGEHOST=path/to/gaugehost -DMAN=gaugehost.1 -DCOMPLETION=gaugehost.bash
#         -P CommandDocs.cmake
set(commands inspect run render serve bench test)

function(help_of out)
    execute_process(COMMAND "${GAUGEHOST}" ${ARGN} --help OUTPUT_VARIABLE text
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "gaugehost ${ARGN} --help ended with ${status}")
    endif()
    # The program names itself as it was called; the page names it as a user types it.
    string(REPLACE "${GAUGEHOST}" "gaugehost" text "${text}")
    set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Text for a roff block kept as it is: backslashes and hyphens as roff spells them, and no
# line taken for a request.
function(roff_literal out text)
    string(REPLACE "\\" "\\e" text "${text}")
    string(REPLACE "-" "\\-" text "${text}")
    string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
    set(${out} "${text}" PARENT_SCOPE)
endfunction()

help_of(main_help)
execute_process(COMMAND "${GAUGEHOST}" --version OUTPUT_VARIABLE version)
string(REGEX MATCH "^gaugehost [0-9.]+" version "${version}")
# What every help ends with: the exit statuses, said once on the page.
string(FIND "${main_help}" "\nExit status:" cut)
string(SUBSTRING "${main_help}" ${cut} -1 footer)
string(STRIP "${footer}" footer)
string(SUBSTRING "${main_help}" 0 ${cut} main_help)
string(REGEX MATCH "^[^\n]*" summary "${main_help}")
string(REGEX REPLACE "^gaugehost: " "" summary "${summary}")
roff_literal(summary "${summary}")
roff_literal(footer "${footer}")

set(page ".TH GAUGEHOST 1 \"\" \"${version}\" \"User Commands\"
.SH NAME
gaugehost \\- load, drive, check, draw and serve 32\\-bit panel gauge modules (.gau)
.SH SYNOPSIS
\\fBgaugehost\\fR \\fIcommand\\fR [\\fIoptions\\fR] \\fIfile\\fR
.br
\\fBgaugehost test\\fR [\\fIoptions\\fR] \\fIscripts-or-folders\\fR ...
.SH DESCRIPTION
${summary}.
.SH COMMANDS
")
set(words "")
foreach(command ${commands})
    help_of(help ${command})
    string(FIND "${help}" "\nExit status:" cut)
    string(SUBSTRING "${help}" 0 ${cut} help)
    string(STRIP "${help}" help)
    # Each long option the command takes, for the completion.
    string(REGEX MATCHALL "(^|[ ,])--[a-z][a-z0-9-]*" found "${help}")
    set(options "")
    foreach(f ${found})
        string(REGEX REPLACE "^[ ,]" "" f "${f}")
        list(APPEND options "${f}")
    endforeach()
    list(REMOVE_DUPLICATES options)
    list(JOIN options " " options)
    string(APPEND words "    ${command}) words=\"${options}\" ;;\n")
    roff_literal(help "${help}")
    string(APPEND page ".SS ${command}\n.nf\n${help}\n.fi\n")
endforeach()
string(APPEND page ".SH EXIT STATUS\n${footer}
.SH FILES
Scripts are JSON files of steps; a folder of them is what
.B gaugehost test
runs, each against the module in
.B \\-\\-modules
whose name its own begins with.
.SH SEE ALSO
.BR wine (1),
.BR bwrap (1)
")
file(WRITE "${MAN}" "${page}")

list(JOIN commands " " command_words)

file(WRITE "${COMPLETION}" "# bash completion for gaugehost, written from its own help.
_gaugehost() {
    local cur=\${COMP_WORDS[COMP_CWORD]} words=\"\"
    if [ \"\$COMP_CWORD\" -eq 1 ]; then
        COMPREPLY=(\$(compgen -W \"${command_words} --help --version\" -- \"\$cur\"))
        return
    fi
    case \${COMP_WORDS[1]} in
${words}    esac
    if [[ \$cur == -* ]]; then
        COMPREPLY=(\$(compgen -W \"\$words\" -- \"\$cur\"))
    else
        COMPREPLY=(\$(compgen -f -- \"\$cur\"))
    fi
}
complete -o filenames -F _gaugehost gaugehost
")
