# bash completion for vesk and vesk-repo
#
# vesk: commands and options, package names (the installed ones for `remove`, `files` and
# `info`, the ones the repositories offer for `add` and `info`, read with the sqlite3 program
# when it is installed) and paths for `owner`.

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

# The index in COMP_WORDS of the first word that is not an option (COMP_CWORD when none).
_vesk_command_index() {
    local i
    for ((i = 1; i < COMP_CWORD; i++)); do
        [[ ${COMP_WORDS[i]} == -* ]] || break
    done
    echo "$i"
}

_vesk() {
    local cur=${COMP_WORDS[COMP_CWORD]} at command names
    at=$(_vesk_command_index)
    command=${COMP_WORDS[at]}
    ((at == COMP_CWORD)) && command=""
    case $command in
        "")
            if [[ $cur == -* ]]; then
                _vesk_reply "$cur" -h --help -V --version
            else
                _vesk_reply "$cur" add update upgrade remove list info files owner search help
            fi ;;
        add)
            if [[ $cur == -* ]]; then
                _vesk_reply "$cur" -f --force -n --dry-run -h --help
            else
                mapfile -t names < <(_vesk_query /tmp/var/cache/vesk/sync.db \
                    "SELECT DISTINCT name FROM repo_cache ORDER BY name")
                _vesk_reply "$cur" "${names[@]}"
            fi ;;
        remove | files)
            if [[ $cur == -* ]]; then
                _vesk_reply "$cur" -h --help
            else
                mapfile -t names < <(_vesk_query /tmp/var/lib/vesk/local.db \
                    "SELECT name FROM packages ORDER BY name")
                _vesk_reply "$cur" "${names[@]}"
            fi ;;
        info)
            if [[ $cur == -* ]]; then
                _vesk_reply "$cur" -h --help
            else
                mapfile -t names < <({
                    _vesk_query /tmp/var/lib/vesk/local.db "SELECT name FROM packages"
                    _vesk_query /tmp/var/cache/vesk/sync.db "SELECT name FROM repo_cache"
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
        search)
            _vesk_reply "$cur" -h --help ;;
        update | upgrade)
            _vesk_reply "$cur" -h --help ;;
        help)
            if ((COMP_CWORD == at + 1)); then
                _vesk_reply "$cur" add update upgrade remove list info files owner search
            else
                COMPREPLY=()
            fi ;;
        *)
            COMPREPLY=() ;;
    esac
}
complete -F _vesk vesk

_vesk_repo() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]} at command
    at=$(_vesk_command_index)
    command=${COMP_WORDS[at]}
    ((at == COMP_CWORD)) && command=""
    case $command in
        "")
            if [[ $cur == -* ]]; then
                _vesk_reply "$cur" -h --help -V --version
            else
                _vesk_reply "$cur" pack index help
            fi ;;
        help)
            if ((COMP_CWORD == at + 1)); then
                _vesk_reply "$cur" pack index
            else
                COMPREPLY=()
            fi ;;
        pack | index)
            case $prev in
                -l | --level) _vesk_reply "$cur" 1 3 9 19 22 ;;
                -u | --base-url) COMPREPLY=() ;;
                -o | --output)
                    if [[ $command == pack ]]; then
                        _vesk_reply_paths -d "$cur"
                    else
                        _vesk_reply_paths -f "$cur"
                    fi ;;
                *)
                    if [[ $cur == -* && $command == pack ]]; then
                        _vesk_reply "$cur" -o --output -l --level -h --help
                    elif [[ $cur == -* ]]; then
                        _vesk_reply "$cur" -u --base-url -o --output -h --help
                    else
                        _vesk_reply_paths -d "$cur"
                    fi ;;
            esac ;;
        *)
            COMPREPLY=() ;;
    esac
}
complete -F _vesk_repo vesk-repo
