# Sourced by the scripts that start xbee_sim in the background.
# await_link <link> <pid>: true once the simulator's link is there; false if the simulator
# ended first or 5 s passed.
await_link() {
  local _
  for _ in $(seq 100); do
    [ -L "$1" ] && return 0
    kill -0 "$2" 2>/dev/null || break
    sleep 0.05
  done
  [ -L "$1" ]
}
