// The kernel half of SockIter (sockiter.h): two BPF iterator programs over
// the kernel's TCP and UDP tables, compiled with clang -target bpf and
// embedded in the engine, loaded with libbpf.
//
// The kernel's structures are declared here with only the fields read, and
// marked for relocation (preserve_access_index): libbpf finds each field by
// its name in the running kernel's BTF when loading, so no header of a
// particular kernel build is needed.
#include <linux/bpf.h>
#include <linux/types.h>
#include <bpf/bpf_helpers.h>

#define RR_CORE __attribute__((preserve_access_index))

struct in6_addr___rr {
  union {
    __be32 u6_addr32[4];
  } in6_u;
} RR_CORE;

struct sock_common {
  __be32 skc_daddr;
  __be32 skc_rcv_saddr;
  __be16 skc_dport;
  __u16 skc_num;
  unsigned short skc_family;
  volatile unsigned char skc_state;
  int skc_bound_dev_if;
  struct in6_addr___rr skc_v6_daddr;
  struct in6_addr___rr skc_v6_rcv_saddr;
} RR_CORE;

struct inode {
  unsigned long i_ino;
} RR_CORE;

struct file {
  struct inode *f_inode;
} RR_CORE;

struct socket {
  struct file *file;
} RR_CORE;

// A socket and its inode are allocated together.
struct socket_alloc {
  struct socket socket;
  struct inode vfs_inode;
} RR_CORE;

struct sock {
  struct sock_common __sk_common;
  struct socket *sk_socket;
} RR_CORE;

struct tcp_sock {
  __u64 bytes_received;
  __u64 bytes_acked;
} RR_CORE;

struct udp_sock;
struct seq_file;

struct task_struct {
  int tgid;
} RR_CORE;

struct bpf_iter_meta {
  struct seq_file *seq;
  __u64 session_id;
  __u64 seq_num;
} RR_CORE;

struct bpf_iter__tcp {
  struct bpf_iter_meta *meta;
  struct sock_common *sk_common;
  __u32 uid;
} RR_CORE;

struct bpf_iter__udp {
  struct bpf_iter_meta *meta;
  struct udp_sock *udp_sk;
  __u32 uid;
  int bucket;
} RR_CORE;

struct bpf_iter__task_file {
  struct bpf_iter_meta *meta;
  struct task_struct *task;
  __u32 fd;
  struct file *file;
} RR_CORE;

#define AF_INET 2
#define AF_INET6 10
#define IPPROTO_TCP 6
#define IPPROTO_UDP 17
#define TCP_SYN_RECV 3
#define TCP_TIME_WAIT 6
#define TCP_NEW_SYN_RECV 12

// One socket as written to the reader; the layout is SockIterRecord's.
struct rr_sock_rec {
  __u64 cookie;
  __u64 inode;
  __u64 bytes_acked;
  __u64 bytes_received;
  __u8 src[16];
  __u8 dst[16];
  __u32 uid;
  __s32 ifindex;
  __u16 sport;  // host order
  __u16 dport;  // host order
  __u8 family;
  __u8 state;
  __u8 proto;
  __u8 pad;
};

// One record for a full socket, as sock_diag would report it. The fields
// are read with direct loads through the kernel's typed pointers (the
// verifier guards them), far cheaper per socket than probe-read helpers.
static __always_inline void emit(struct bpf_iter_meta *meta, struct sock *sk, __u32 uid, __u8 proto,
                                 __u8 state) {
  struct rr_sock_rec r = {};
  r.proto = proto;
  r.state = state;
  r.uid = uid;
  r.sport = sk->__sk_common.skc_num;
  r.family = (__u8)sk->__sk_common.skc_family;
  __be32 *src = (__be32 *)r.src, *dst = (__be32 *)r.dst;
  if (r.family == AF_INET6) {
#pragma unroll
    for (int i = 0; i < 4; i++) {
      src[i] = sk->__sk_common.skc_v6_rcv_saddr.in6_u.u6_addr32[i];
      dst[i] = sk->__sk_common.skc_v6_daddr.in6_u.u6_addr32[i];
    }
  } else {
    src[0] = sk->__sk_common.skc_rcv_saddr;
    dst[0] = sk->__sk_common.skc_daddr;
  }
  __u16 dport = sk->__sk_common.skc_dport;
  r.dport = (__u16)((dport >> 8) | (dport << 8));
  r.ifindex = sk->__sk_common.skc_bound_dev_if;
  // sock_i_ino: the inode of the socket's file, 0 once no descriptor holds
  // it. The file's inode is the one allocated with the socket: read there,
  // it costs no visit to the file (one cache line fewer per socket).
  struct socket *so = sk->sk_socket;
  if (so && so->file) {
    unsigned long ino = 0;
    bpf_probe_read_kernel(&ino, sizeof ino, &((struct socket_alloc *)so)->vfs_inode.i_ino);
    r.inode = ino;
  }
  r.cookie = bpf_get_socket_cookie(sk);
  if (proto == IPPROTO_TCP) {
    struct tcp_sock *tp = (struct tcp_sock *)sk;
    r.bytes_acked = tp->bytes_acked;
    r.bytes_received = tp->bytes_received;
  }
  bpf_seq_write(meta->seq, &r, sizeof r);
}

// The kernel's TCP table, this namespace's sockets only (the iterator
// filters by the reader's namespace): listeners and connections, without
// TIME-WAIT and connection requests, which no process holds.
SEC("iter/tcp")
int rr_list_tcp(struct bpf_iter__tcp *ctx) {
  struct sock_common *skc = ctx->sk_common;
  if (!skc) return 0;
  __u8 state = skc->skc_state;
  if (state == TCP_TIME_WAIT || state == TCP_SYN_RECV || state == TCP_NEW_SYN_RECV) return 0;
  struct tcp_sock *tp = bpf_skc_to_tcp_sock(skc);
  if (!tp) return 0;
  emit(ctx->meta, (struct sock *)tp, ctx->uid, IPPROTO_TCP, state);
  return 0;
}

// The kernel's UDP table, this namespace's sockets only.
SEC("iter/udp")
int rr_list_udp(struct bpf_iter__udp *ctx) {
  struct udp_sock *us = ctx->udp_sk;
  if (!us) return 0;
  struct sock *sk = (struct sock *)us;
  emit(ctx->meta, sk, ctx->uid, IPPROTO_UDP, sk->__sk_common.skc_state);
  return 0;
}

// One socket descriptor of a process as written to the reader; the layout
// is SocketFdRecord's.
struct rr_fd_rec {
  __u64 inode;
  __u32 pid;
  __u32 pad;
};

// Every process's socket descriptors (the process's id and the socket's
// inode; threads sharing their process's descriptors are visited once):
// what reading each /proc/<pid>/fd link by link would tell, in one pass.
SEC("iter/task_file")
int rr_list_socket_fds(struct bpf_iter__task_file *ctx) {
  struct file *f = ctx->file;
  struct task_struct *t = ctx->task;
  if (!f || !t || !bpf_sock_from_file(f)) return 0;
  struct rr_fd_rec r = {};
  r.inode = f->f_inode->i_ino;
  r.pid = t->tgid;
  bpf_seq_write(ctx->meta->seq, &r, sizeof r);
  return 0;
}

char LICENSE[] SEC("license") = "GPL";
