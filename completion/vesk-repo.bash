# bash completion for vesk-repo: subcommands and options, with key files, index files and
# folders where they go.

# Sets COMPREPLY to the words (arguments after the first) that begin with $1.
_vesk_repo_reply() {
    local cur=$1 word
    shift
    COMPREPLY=()
    for word in "$@"; do
        [[ $word == "$cur"* ]] && COMPREPLY+=("$word")
    done
    return 0
}

# Sets COMPREPLY to the folders (with -d) or files (with -f) that begin with $2.
_vesk_repo_reply_paths() {
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen "$1" -- "$2")
}

# The index in COMP_WORDS of the first word that is not an option or the value of --root
# (COMP_CWORD when none).
_vesk_repo_command_index() {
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

# Options of the vesk-repo subcommands; the ones that take a value are completed by
# _vesk_repo_value.
_vesk_repo_options() {
    case $1 in
        pack) echo -o --output -l --level -h --help ;;
        index) echo -u --base-url -o --output -s --sign -r --repo -d --valid-days -h --help ;;
        keygen) echo -o --output -h --help ;;
        sign) echo -k --key -r --repo -d --valid-days -h --help ;;
        chunks) echo -h --help ;;
    esac
}

# Completes the value of option $2 of subcommand $1 from $3; false when $2 takes no value.
_vesk_repo_value() {
    case $2 in
        -l | --level) _vesk_repo_reply "$3" 1 3 9 19 22 ;;
        -u | --base-url | -r | --repo | -d | --valid-days) COMPREPLY=() ;;
        -s | --sign | -k | --key) _vesk_repo_reply_paths -f "$3" ;;
        -o | --output)
            if [[ $1 == pack ]]; then
                _vesk_repo_reply_paths -d "$3"
            else
                _vesk_repo_reply_paths -f "$3"
            fi ;;
        *) return 1 ;;
    esac
}

_vesk_repo() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]} at command
    local commands=(pack index keygen sign chunks)
    at=$(_vesk_repo_command_index)
    command=${COMP_WORDS[at]}
    ((at == COMP_CWORD)) && command=""
    case $command in
        "")
            if [[ $cur == -* ]]; then
                _vesk_repo_reply "$cur" -r --root -h --help -V --version
            else
                _vesk_repo_reply "$cur" "${commands[@]}" help
            fi ;;
        help)
            if ((COMP_CWORD == at + 1)); then
                _vesk_repo_reply "$cur" "${commands[@]}"
            else
                COMPREPLY=()
            fi ;;
        pack | index | keygen | sign | chunks)
            _vesk_repo_value "$command" "$prev" "$cur" && return 0
            if [[ $cur == -* ]]; then
                # shellcheck disable=SC2046 # the options are single words
                _vesk_repo_reply "$cur" $(_vesk_repo_options "$command")
            elif [[ $command == sign || $command == chunks ]]; then
                _vesk_repo_reply_paths -f "$cur"
            elif [[ $command == keygen ]]; then
                COMPREPLY=()
            else
                _vesk_repo_reply_paths -d "$cur"
            fi ;;
        *)
            COMPREPLY=() ;;
    esac
}
complete -F _vesk_repo vesk-repo
