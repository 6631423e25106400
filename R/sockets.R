# Future's multisession and cluster workers exchange every future with this
# session over sockets. R opens a socket without TCP_NODELAY unless the
# option `socketOptions` holds "no-delay" when the plan starts its workers,
# and then each future waits for TCP's delayed acknowledgement (about 40 ms;
# 'parallelly' already sets the option in the workers). The user's plan()
# starts the workers, so the user sets the option (see ?orlivo_parallel);
# Orlivo sets it, for that call only, where it starts workers itself.
with_no_delay <- function(expr) {
  if (is.null(getOption("socketOptions"))) {
    old <- options(socketOptions = "no-delay")
    on.exit(options(old))
  }
  expr
}
