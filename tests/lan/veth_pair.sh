# Sourced by the LAN end-to-end test and bench/lan.sh.
# tw_veth_pair NS_A NS_B: two new network namespaces, each with loopback up,
# joined by a veth pair: 192.0.2.1/24 in NS_A, 192.0.2.2/24 in NS_B
# (documentation addresses; nothing leaves the machine). The caller deletes
# both namespaces (ip netns del), which removes the pair too.
tw_veth_pair() {
    local a=$1 b=$2 suffix=$$
    ip netns add "$a"
    ip netns add "$b"
    ip link add "twva$suffix" netns "$a" type veth peer name "twvb$suffix" netns "$b"
    ip -n "$a" addr add 192.0.2.1/24 dev "twva$suffix"
    ip -n "$b" addr add 192.0.2.2/24 dev "twvb$suffix"
    local ns
    for ns in "$a" "$b"; do ip -n "$ns" link set lo up; done
    ip -n "$a" link set "twva$suffix" up
    ip -n "$b" link set "twvb$suffix" up
}
