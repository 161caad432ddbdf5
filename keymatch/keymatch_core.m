## -*- texinfo -*-
## @deftypefn  {} {[@var{M}, @var{D}] =} keymatch_core (@var{D1}, @var{D2}, @var{ratio}, @var{unique}, @var{threads}, @var{method}, @var{checks}, @var{trees}, @var{seed}, @var{isa})
## @deftypefnx {} {@var{X} =} keymatch_core ('index', @var{D}, @var{trees}, @var{seed}, @var{threads})
## The native core of @code{keymatch} and @code{keymatchindex}; call those instead.
##
## @var{D1} and @var{D2} are descriptor matrices of one class (double, single,
## int8 or uint8), @var{D2} may be an index @var{X}; @var{method} is 0
## (exhaustive) or 1 (approximate); @var{isa} 0 runs the widest instruction set of
## the processor, 1, 2 and 3 at most the plain path, AVX2 and AVX-512 VNNI (the
## same result). @var{M} is 2 x count (1-based columns), @var{D} the squared
## distances. @var{X} is a struct holding @var{D} and the trees over its columns.
## @seealso{keymatch, keymatchindex}
## @end deftypefn
