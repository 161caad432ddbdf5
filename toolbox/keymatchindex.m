function X = keymatchindex(D, varargin)
%KEYMATCHINDEX  Build the index of a descriptor set once, for many approximate searches.
%   X = KEYMATCHINDEX(D) builds a forest of randomized k-d trees over the
%   columns of D (ND x K, class double, single, int8 or uint8, as KEYEXTRACT
%   returns them). KEYMATCH(D1, X, ...) then matches any D1 against D with the
%   'approximate' method without building the forest again, e.g. one image of
%   a collection against many. X is a struct: X.descriptors is D, the other
%   fields hold the trees (int32 and double rows); KEYMATCH checks them before
%   use and refuses a damaged index.
%
%   Options, as 'Name', value pairs (names in any letter case):
%     'Trees'    trees of the forest, 1 ... 64 (default 4)
%     'Seed'     seed of the trees, an integer 0 ... 2^53 (default 0); the same
%                D and seed give the same index on every run, machine and
%                'Threads'
%     'Threads'  number of threads, a positive integer of at most 1024
%                (default: the cores this process may run on)
%
%   Each tree splits its columns at the mean of one of the 5 dimensions of
%   largest variance, chosen from the seed, down to leaves of at most 4 columns.
%
%   Example:
%     D2 = uint8(randi([0 255], 128, 2000));
%     D1 = D2(:, 1:500);
%     X = keymatchindex(D2, 'Seed', 1);
%     M = keymatch(D1, X, 'Checks', 128);
%
%   See also KEYMATCH, KEYEXTRACT.

if nargin < 1
  error('keysift:keymatchindex:nargin', 'keymatchindex: D is required');
end
require_modules('keymatchindex', 'keymatch_core');
ok = (isa(D, 'double') || isa(D, 'single') || isa(D, 'int8') || isa(D, 'uint8')) ...
     && isreal(D) && ~issparse(D) && ndims(D) == 2;
if ~ok
  error('keysift:keymatchindex:badDescriptors', ...
        'keymatchindex: D must be a real matrix of class double, single, int8 or uint8, one descriptor per column');
end
if isfloat(D) && ~all(isfinite(D(:)))
  error('keysift:keymatchindex:badDescriptors', 'keymatchindex: D holds NaN or Inf values');
end
trees = 4;
seed = 0;
threads = 0;
if mod(numel(varargin), 2) ~= 0
  error('keysift:keymatchindex:badOptions', 'keymatchindex: options must come in ''Name'', value pairs');
end
for k = 1:2:numel(varargin)
  name = varargin{k};
  value = varargin{k + 1};
  if ~ischar(name) || size(name, 1) ~= 1
    error('keysift:keymatchindex:badOptions', 'keymatchindex: option names must be strings');
  end
  switch lower(name)
    case 'trees'
      trees = integer_option('keymatchindex', 'Trees', value, 1, 64, 'an integer from 1 to 64');
    case 'seed'
      seed = integer_option('keymatchindex', 'Seed', value, 0, 2 ^ 53, 'an integer from 0 to 2^53');
    case 'threads'
      threads = integer_option('keymatchindex', 'Threads', value, 1, 1024, 'a positive integer of at most 1024');
    otherwise
      unknown_option('keymatchindex', name, {'Trees', 'Seed', 'Threads'});
  end
end
X = keymatch_core('index', D, trees, seed, threads);
end

%!test
%! % an index built once serves several query sets, as building it each time does
%! D2 = uint8(randi([0 255], 32, 600));
%! X = keymatchindex(D2, 'Seed', 3, 'Threads', 2);
%! assert(isequal(X, keymatchindex(D2, 'Seed', 3, 'Threads', 1)));
%! for part = {1:100, 200:450}
%!   D1 = D2(:, part{1});
%!   [M, d] = keymatch(D1, X);
%!   [M2, d2] = keymatch(D1, D2, 'Method', 'approximate', 'Seed', 3);
%!   assert(M, M2);
%!   assert(d, d2);
%!   assert(M(1, :), M(2, :) - part{1}(1) + 1);
%! end
%! % an index with another seed is another forest, and a damaged one is refused
%! assert(~isequal(X.dim, keymatchindex(D2, 'Seed', 4).dim));
%! Y = X; Y.leaf(1) = int32(601);
%! fail('keymatch(D2, Y)', 'X must be an index made by keymatchindex');
%! Y = X; Y.child(1) = int32(0);
%! fail('keymatch(D2, Y)', 'X must be an index made by keymatchindex');

%!error <D is required> keymatchindex()
%!error <D must be a real matrix> keymatchindex(int16(ones(2)))
%!error <D holds NaN or Inf values> keymatchindex([1 NaN])
%!error <'Trees' must be an integer from 1 to 64> keymatchindex(ones(2), 'Trees', 0)
%!error <'Trees' must be an integer from 1 to 64> keymatchindex(ones(2), 'Trees', 65)
%!error <'Seed' must be an integer from 0 to 2\^53> keymatchindex(ones(2), 'Seed', 0.5)
%!error <'Threads' must be a positive integer> keymatchindex(ones(2), 'Threads', 0)
%!error <unknown option 'Tree'> keymatchindex(ones(2), 'Tree', 1)
