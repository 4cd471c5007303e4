# bash completion for vesk and vesk-repo
#
# vesk: commands and options, package names (the installed ones for `remove`, `files` and
# `info`, the ones the repositories offer for `add` and `info`, read with the sqlite3 program
# when it is installed), paths for `owner`, archive files for `add` and lock files for
# `add --locked`.
# vesk-repo: subcommands and options, with key files, index files and folders where they go.

# Sets COMPREPLY to the words (arguments after the first) that begin with $1.
_vesk_reply() {
    local cur=$1 word
    shift
    COMPREPLY=()
    for word in "$@"; do
        [[ $word == "$cur"* ]] && COMPREPLY+=("$word")
    done
    return 0
}

# Prints the rows of query $2 on database $1: read-only, without ~/.sqliterc, and silently
# nothing when the database or the sqlite3 program is missing.
_vesk_query() {
    [[ -r $1 ]] && type -P sqlite3 >/dev/null || return 0
    sqlite3 -init /dev/null -readonly -batch -noheader -list "$1" "$2" 2>/dev/null
}

# Sets COMPREPLY to the folders (with -d) or files (with -f) that begin with $2.
_vesk_reply_paths() {
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen "$1" -- "$2")
}

# The index in COMP_WORDS of the first word that is not an option or the value of --root
# (COMP_CWORD when none).
_vesk_command_index() {
    local i
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
            -r | --root) ((i++)) ;;
            -*) ;;
            *) break ;;
        esac
    done
    echo "$i"
}

# The folder given with --root so far, where the databases are read; empty for none.
_vesk_root() {
    local i
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
            -r | --root) ((i + 1 < COMP_CWORD)) && echo "${COMP_WORDS[i + 1]%/}" ;;
            --root=*) echo "${COMP_WORDS[i]#--root=}" ;;
        esac
    done
}

_vesk() {
    local cur=${COMP_WORDS[COMP_CWORD]} at command names root
    case ${COMP_WORDS[COMP_CWORD - 1]} in
        -r | --root) _vesk_reply_paths -d "$cur"; return ;;
    esac
    root=$(_vesk_root)
    at=$(_vesk_command_index)
    command=${COMP_WORDS[at]}
    ((at == COMP_CWORD)) && command=""
    case $command in
        "")
            if [[ $cur == -* ]]; then
                _vesk_reply "$cur" -r --root -h --help -V --version
            else
                _vesk_reply "$cur" add update upgrade remove list info files owner search lock \
                    check help
            fi ;;
        add)
            if [[ ${COMP_WORDS[COMP_CWORD - 1]} == --locked ]]; then
                _vesk_reply_paths -f "$cur"
            elif [[ $cur == -* ]]; then
                _vesk_reply "$cur" -f --force -n --dry-run --locked -h --help
            elif [[ $cur == */* || $cur == .* ]]; then
                # A path: an archive on disk.
                _vesk_reply_paths -f "$cur"
            else
                mapfile -t names < <(_vesk_query "$root"/var/cache/vesk/sync.db \
                    "SELECT DISTINCT name FROM repo_cache ORDER BY name")
                _vesk_reply "$cur" "${names[@]}"
            fi ;;
        remove | files | check)
            if [[ $cur == -* ]]; then
                if [[ $command == check ]]; then
                    _vesk_reply "$cur" -q --quiet -h --help
                elif [[ $command == remove ]]; then
                    _vesk_reply "$cur" --orphans -n --dry-run -h --help
                else
                    _vesk_reply "$cur" -h --help
                fi
            else
                mapfile -t names < <(_vesk_query "$root"/var/lib/vesk/local.db \
                    "SELECT name FROM packages ORDER BY name")
                _vesk_reply "$cur" "${names[@]}"
            fi ;;
        info)
            if [[ $cur == -* ]]; then
                _vesk_reply "$cur" -h --help
            else
                mapfile -t names < <({
                    _vesk_query "$root"/var/lib/vesk/local.db "SELECT name FROM packages"
                    _vesk_query "$root"/var/cache/vesk/sync.db "SELECT name FROM repo_cache"
                } | LC_ALL=C sort -u)
                _vesk_reply "$cur" "${names[@]}"
            fi ;;
        owner)
            if [[ $cur == -* ]]; then
                _vesk_reply "$cur" -h --help
            else
                _vesk_reply_paths -f "$cur"
            fi ;;
        list)
            _vesk_reply "$cur" --upgradable --orphans -h --help ;;
        search | lock)
            _vesk_reply "$cur" -h --help ;;
        update | upgrade)
            _vesk_reply "$cur" -h --help ;;
        help)
            if ((COMP_CWORD == at + 1)); then
                _vesk_reply "$cur" add update upgrade remove list info files owner search lock \
                    check
            else
                COMPREPLY=()
            fi ;;
        *)
            COMPREPLY=() ;;
    esac
}
complete -F _vesk vesk

# Options of the vesk-repo subcommands; the ones that take a value are completed by
# _vesk_repo_value.
_vesk_repo_options() {
    case $1 in
        pack) echo -o --output -l --level -h --help ;;
        index) echo -u --base-url -o --output -s --sign -r --repo -d --valid-days -h --help ;;
        keygen) echo -o --output -h --help ;;
        sign) echo -k --key -r --repo -d --valid-days -h --help ;;
    esac
}

# Completes the value of option $2 of subcommand $1 from $3; false when $2 takes no value.
_vesk_repo_value() {
    case $2 in
        -l | --level) _vesk_reply "$3" 1 3 9 19 22 ;;
        -u | --base-url | -r | --repo | -d | --valid-days) COMPREPLY=() ;;
        -s | --sign | -k | --key) _vesk_reply_paths -f "$3" ;;
        -o | --output)
            if [[ $1 == pack ]]; then
                _vesk_reply_paths -d "$3"
            else
                _vesk_reply_paths -f "$3"
            fi ;;
        *) return 1 ;;
    esac
}

_vesk_repo() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]} at command
    local commands=(pack index keygen sign)
    at=$(_vesk_command_index)
    command=${COMP_WORDS[at]}
    ((at == COMP_CWORD)) && command=""
    case $command in
        "")
            if [[ $cur == -* ]]; then
                _vesk_reply "$cur" -r --root -h --help -V --version
            else
                _vesk_reply "$cur" "${commands[@]}" help
            fi ;;
        help)
            if ((COMP_CWORD == at + 1)); then
                _vesk_reply "$cur" "${commands[@]}"
            else
                COMPREPLY=()
            fi ;;
        pack | index | keygen | sign)
            _vesk_repo_value "$command" "$prev" "$cur" && return 0
            if [[ $cur == -* ]]; then
                # shellcheck disable=SC2046 # the options are single words
                _vesk_reply "$cur" $(_vesk_repo_options "$command")
            elif [[ $command == sign ]]; then
                _vesk_reply_paths -f "$cur"
            elif [[ $command == keygen ]]; then
                COMPREPLY=()
            else
                _vesk_reply_paths -d "$cur"
            fi ;;
        *)
            COMPREPLY=() ;;
    esac
}
complete -F _vesk_repo vesk-repo
