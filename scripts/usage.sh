# Sourced first by each of the operator's scripts, with the script's arguments: -h or --help
# among them prints the script's usage, the comment at its top (what it does, how it is run
# and the settings it reads), to standard output and ends it with status 0, before anything is
# started, built or written.
for _usage_arg in "$@"; do
  case $_usage_arg in
    -h | --help)
      awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"
      exit 0 ;;
  esac
done
unset _usage_arg
