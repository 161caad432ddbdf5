## -*- texinfo -*-
## @deftypefn  {} {[@var{C}, @var{T}] =} keyimagepairs_core ("train", @var{X}, @var{seed}, @var{threads})
## @deftypefnx {} {@var{W} =} keyimagepairs_core ("words", @var{C}, @var{T}, @var{X}, @var{threads})
## @deftypefnx {} {[@var{P}, @var{NB}] =} keyimagepairs_core ("rank", @var{T}, @var{W}, @var{counts}, @var{K}, @var{threads})
## @deftypefnx {} {@var{P} =} keyimagepairs_core ("sequential", @var{N}, @var{K})
## The native core of @code{keyimagepairs}; call @code{keyimagepairs} instead.
##
## @var{X} is a uint8 matrix, one descriptor per column. @qcode{"train"} learns
## the vocabulary tree: @var{C} its centres (one column per node, entries 0 to
## 255, the root's zero), @var{T} the 2 x nodes table of each node's first child
## (1-based, 0 for a leaf) and number of children. @qcode{"words"} gives the leaf
## of each column of @var{X}. @qcode{"rank"} takes the leaves @var{W} of all
## images one after the other and @var{counts}, how many belong to each image,
## and returns the 2 x NP pairs @var{P} (i < j, ordered by i and then j) of each
## image and its @var{K} most similar ones, and @var{NB} (K x N) each image's
## neighbours, best first. @qcode{"sequential"} gives the pairs of each of
## @var{N} images with the next @var{K}.
## @seealso{keyimagepairs}
## @end deftypefn
