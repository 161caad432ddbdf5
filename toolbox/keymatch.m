function [M, dist, R] = keymatch(D1, D2, varargin)
%KEYMATCH  Match two sets of descriptors: ratio test, mutual neighbours, distance limit.
%   M = KEYMATCH(D1, D2)
%   [M, DIST, R] = KEYMATCH(D1, D2, 'Name', value, ...)
%   M = KEYMATCH(D1, X, ...)
%
%   Matches each column of D1 (ND x K1, one descriptor per column) to its
%   nearest column of D2 (ND x K2) by Euclidean distance when that one is
%   clearly nearer than the second-nearest. D1 and D2 are of one class,
%   double, single, int8 or uint8, as KEYEXTRACT returns them. M is 2 x count,
%   1-based column indices (row 1 into D1, row 2 into D2) in increasing order
%   of the first row; DIST the 1 x count distances (not squared, unlike
%   KEYPAIR's); R each match's distance ratio d1 / d2 (0 where d1 is 0 or
%   there is no second column), KEYVERIFY's 'Score'. The exhaustive method gives KEYPAIR's matches exactly, on every
%   core; the approximate one searches a seeded forest of randomized k-d trees
%   (the same result on every run, machine and thread count; see the README).
%   With X, an index KEYMATCHINDEX built over D2 once, D2 is searched with X's
%   own trees, 'approximate' unless 'Method' says otherwise ('Unique' builds
%   its forest over D1 with X's 'Trees' and 'Seed' too). Frames passed for
%   descriptors (4 or 6 rows that look like them) warn
%   (keysift:keymatch:framesAsDescriptors).
%
%   Options (names in any letter case):
%     'Ratio'        keep a match when d1 <= Ratio * d2, d1 and d2 the distances
%                    to the nearest and second-nearest column: KEYPAIR's THRESH
%                    is 1 / Ratio^2 (default 0.8; 1 keeps every nearest one)
%     'Unique'       true: mutual nearest neighbours only, no column of D2
%                    matched twice (default false)
%     'MaxDistance'  drop matches farther than this (default Inf): about 0 ... 1.4
%                    for unit-length descriptors, 512 times that for uint8 ones
%     'Threads'      threads, 1 ... 1024 (default: the cores this process may
%                    use); every count gives the same result
%     'Method'       'exhaustive' (default) or 'approximate'
%     'Checks'       'approximate': columns of D2 compared per column of D1, the
%                    knob of recall against time (default 64)
%     'Trees'        'approximate': trees of the forest, 1 ... 64 (default 4)
%     'Seed'         'approximate': seed of the trees, 0 ... 2^53 (default 0)
%
%   Example:
%     I1 = imread(keysample('coffee.png'));
%     I2 = rot90(I1(51:350, 101:500, :));    % a second view: cut out and turned
%     [f1, d1] = keyextract(I1); [f2, d2] = keyextract(I2);
%     [M, dist] = keymatch(d1, d2, 'Ratio', 0.8, 'Unique', true);
%     imwrite(keymatchimage(I1, I2, f1, f2, M, 'MaxLines', 100), 'matches.png');
%     M2 = keymatch(d1, d2, 'Method', 'approximate', 'Checks', 128);
%
%   See also KEYPAIR, KEYMATCHINDEX, KEYEXTRACT, KEYVERIFY, KEYWRITEMATCHES.

if nargin < 2
  error('keysift:keymatch:nargin', 'keymatch: D1 and D2 are required');
end
require_modules('keymatch', 'keymatch_core');
check_descriptors(D1, 'D1');
X = D2;
% an index (a struct of keymatchindex's fields); the core checks its trees
indexed = isstruct(D2) && isscalar(D2) && isfield(D2, 'descriptors') && isfield(D2, 'trees');
if indexed
  D2 = D2.descriptors;
end
check_descriptors(D2, 'D2');
ratio = 0.8;
mutual = false;
maxdist = Inf;
threads = 0;
method = double(indexed);
checks = 64;
trees = 4;
seed = 0;
if mod(numel(varargin), 2) ~= 0
  error('keysift:keymatch:badOptions', 'keymatch: options must come in ''Name'', value pairs');
end
for k = 1:2:numel(varargin)
  name = varargin{k};
  value = varargin{k + 1};
  if ~ischar(name) || size(name, 1) ~= 1
    error('keysift:keymatch:badOptions', 'keymatch: option names must be strings');
  end
  switch lower(name)
    case 'ratio'
      if ~is_real_scalar(value) || ~(value > 0 && value <= 1)
        error('keysift:keymatch:badRatio', 'keymatch: ''Ratio'' must be a number in (0, 1]');
      end
      ratio = double(value);
    case 'unique'
      if ~(islogical(value) || is_real_scalar(value)) || ~isscalar(value) || issparse(value) ...
          || ~(value == 0 || value == 1)
        error('keysift:keymatch:badUnique', 'keymatch: ''Unique'' must be true or false');
      end
      mutual = logical(value);
    case 'maxdistance'
      if ~is_real_scalar(value) || ~(value >= 0)
        error('keysift:keymatch:badMaxDistance', 'keymatch: ''MaxDistance'' must be a non-negative number or Inf');
      end
      maxdist = double(value);
    case 'threads'
      threads = integer_option('keymatch', 'Threads', value, 1, 1024, 'a positive integer of at most 1024');
    case 'method'
      if ~ischar(value) || size(value, 1) ~= 1 || ~any(strcmpi(value, {'exhaustive', 'approximate'}))
        error('keysift:keymatch:badMethod', 'keymatch: ''Method'' must be ''exhaustive'' or ''approximate''');
      end
      method = double(strcmpi(value, 'approximate'));
    case 'checks'
      checks = integer_option('keymatch', 'Checks', value, 1, 2147483647, 'a positive integer');
    case 'trees'
      trees = integer_option('keymatch', 'Trees', value, 1, 64, 'an integer from 1 to 64');
    case 'seed'
      seed = integer_option('keymatch', 'Seed', value, 0, 2 ^ 53, 'an integer from 0 to 2^53');
    otherwise
      unknown_option('keymatch', name, {'Ratio', 'Unique', 'MaxDistance', 'Threads', 'Method', 'Checks', ...
                                        'Trees', 'Seed'});
  end
end

% Without columns on either side there is nothing to match, whatever the rows.
if size(D1, 2) == 0 || size(D2, 2) == 0
  M = zeros(2, 0);
  dist = zeros(1, 0);
  R = zeros(1, 0);
  return;
end
warn_if_frames(D1, 'D1');
warn_if_frames(D2, 'D2');
if size(D1, 1) ~= size(D2, 1)
  error('keysift:keymatch:sizeMismatch', ...
        'keymatch: D1 and D2 must have the same number of rows (descriptor length), not %d and %d', ...
        size(D1, 1), size(D2, 1));
end
if ~strcmp(class(D1), class(D2))
  error('keysift:keymatch:classMismatch', ...
        'keymatch: D1 and D2 must be of the same class, not %s and %s', class(D1), class(D2));
end

if indexed
  D2 = X;
end
[M, d1sq, d2sq] = keymatch_core(D1, D2, ratio, double(mutual), threads, method, checks, trees, seed, 0);
dist = sqrt(d1sq);
keep = dist <= maxdist;
M = M(:, keep);
dist = dist(keep);
R = dist ./ sqrt(d2sq(keep));
R(dist == 0 | isinf(d2sq(keep))) = 0;
end

function check_descriptors(D, name)
ok = (isa(D, 'double') || isa(D, 'single') || isa(D, 'int8') || isa(D, 'uint8')) ...
     && isreal(D) && ~issparse(D) && ndims(D) == 2;
if ~ok
  error('keysift:keymatch:badDescriptors', ...
        'keymatch: %s must be a real matrix of class double, single, int8 or uint8, one descriptor per column', name);
end
if isfloat(D) && ~all(isfinite(D(:)))
  error('keysift:keymatch:badDescriptors', 'keymatch: %s holds NaN or Inf values', name);
end
end

% Frames passed for descriptors (KEYEXTRACT's first output instead of its second):
% 4 or 6 rows of floats whose first two rows are non-negative coordinates beyond
% what a unit-length descriptor holds, and (4 rows) a positive scale in row 3.
function warn_if_frames(D, name)
rows = size(D, 1);
if ~isfloat(D) || ~(rows == 4 || rows == 6) || isempty(D)
  return;
end
xy = D(1:2, :);
if all(xy(:) >= 0) && any(xy(:) > 1) && (rows == 6 || all(D(3, :) > 0))
  warning('keysift:keymatch:framesAsDescriptors', ...
          ['keymatch: %s has %d rows and looks like frames (x, y, ...), not descriptors: ' ...
           'pass the descriptors, KEYEXTRACT''s second output'], name, rows);
end
end

function ok = is_real_scalar(v)
ok = isnumeric(v) && isreal(v) && isscalar(v) && ~issparse(v) && ~isnan(v);
end

%!shared A, B
%! % three well-separated descriptors and a D2 with one near twin of each of the
%! % first two, one ambiguous pair for the third, and a distractor
%! A = [0 10 20; 0 0 0];
%! B = [1 11 19 21 100; 0 0 1 -1 100];

%!test
%! % the ratio test on distances: A(:,3) is equally far from B(:,3) and B(:,4)
%! [M, d] = keymatch(A, B);
%! assert(M, [1 2; 1 2]);
%! assert(d, [1 1]);
%! [M, d] = keymatch(A, B, 'Ratio', 1);
%! assert(M, [1 2 3; 1 2 3]);
%! assert(d, [1 1 sqrt(2)], 1e-15);

%!test
%! % Ratio r is keypair's THRESH = 1/r^2 exactly, in every class, at the boundary
%! % d1 / d2 = 3/5: kept for Ratio 0.6, dropped just below
%! L1 = [0; 0];
%! L2 = [3 0; 0 5];
%! for c = {'double', 'single', 'int8', 'uint8'}
%!   X = cast(L1, c{1}); Y = cast(L2, c{1});
%!   [M, d] = keymatch(X, Y, 'Ratio', 0.6);
%!   assert(M, [1; 1]);
%!   assert(d, 3);
%!   assert(class(d), 'double');
%!   assert(isempty(keymatch(X, Y, 'Ratio', 0.59)));
%!   assert(keymatch(X, Y, 'Ratio', 0.8), keypair(X, Y, 1 / 0.8 ^ 2));
%! end

%!test
%! % R: each match's d1 / d2 in every class and method, 0 for a distance of 0 and
%! % where there is no second column; filtered with the matches
%! L1 = [0 7; 0 0];
%! L2 = [3 0 7; 0 5 0];
%! for c = {'double', 'single', 'int8', 'uint8'}
%!   for method = {'exhaustive', 'approximate'}
%!     [M, d, R] = keymatch(cast(L1, c{1}), cast(L2, c{1}), 'Ratio', 1, 'Method', method{1});
%!     assert(M, [1 2; 1 3]);
%!     assert(R, [0.6 0], 1e-7);
%!     [M, d, R] = keymatch(cast(L1, c{1}), cast(L2(:, 1), c{1}), 'Ratio', 1, 'Method', method{1});
%!     assert(R, [0 0]);
%!   end
%! end
%! [M, d, R] = keymatch(L1, L2, 'Ratio', 1, 'MaxDistance', 1);
%! assert(M, [2; 3]);
%! assert(R, 0);
%! [M, d, R] = keymatch(zeros(2, 0), L2);
%! assert(size(R), [1 0]);

%!test
%! % Unique: two columns of D1 whose nearest is the same column of D2; only the
%! % mutual one stays, with or without the ratio test
%! L1 = [0 1 10; 0 0 0];
%! L2 = [0.9 10 50; 0 0 0];
%! assert(keymatch(L1, L2, 'Ratio', 1), [1 2 3; 1 1 2]);
%! assert(keymatch(L1, L2, 'Ratio', 1, 'Unique', true), [2 3; 1 2]);
%! assert(keymatch(L1, L2, 'Unique', 1), [2 3; 1 2]);
%! M = keymatch(L1, L2, 'Unique', true, 'Ratio', 0.5);
%! assert(M, [2 3; 1 2]);
%! % the ratio test comes first: column 2 of D1, the mutual partner of D2's
%! % column 1, fails it, and the mutual test does not hand that column to
%! % column 1 of D1 instead
%! X = [0 1; 0 0]; Y = [0.85 1.2; 0 0];
%! assert(keymatch(X, Y, 'Ratio', 0.72), [1; 1]);
%! assert(size(keymatch(X, Y, 'Ratio', 0.72, 'Unique', true)), [2 0]);

%!test
%! % MaxDistance on the plain distances, inclusive
%! [M, d] = keymatch(A, B, 'Ratio', 1, 'MaxDistance', 1);
%! assert(M, [1 2; 1 2]);
%! assert(d, [1 1]);
%! assert(size(keymatch(A, B, 'MaxDistance', 0)), [2 0]);

%!test
%! % real descriptors: an image against itself matches every descriptor to its
%! % own column, uint8 descriptors too
%! I = imread(keysample('coffee.png'));
%! [F, D] = keyextract(I(101:250, 201:400, :));
%! [M, d] = keymatch(D, D, 'Unique', true);
%! assert(columns(M) > 0.9 * columns(D));
%! assert(all(d == 0));
%! D8 = uint8(min(255, round(512 * D)));
%! [M8, d8] = keymatch(D8, D8, 'Unique', true);
%! assert(all(d8 == 0));
%! assert(columns(M8) > 0.9 * columns(D));

%!test
%! % no columns on either side: no matches, whatever the rows and classes
%! [M, d] = keymatch(zeros(128, 0), ones(128, 5));
%! assert(size(M), [2 0]); assert(size(d), [1 0]);
%! [M, d] = keymatch([], uint8(ones(128, 5)), 'Unique', true);
%! assert(size(M), [2 0]); assert(size(d), [1 0]);

%!error <D1 and D2 are required> keymatch(1)
%!error <D1 must be a real matrix of class double, single, int8 or uint8> keymatch(int16(A), int16(B))
%!error <D2 must be a real matrix> keymatch(A, {B})
%!error <D1 must be a real matrix> keymatch(ones(2, 2, 2), B)
%!error <D1 must be a real matrix> keymatch(complex(A, A), B)
%!error <D2 must be a real matrix> keymatch(A, B > 0)
%!error <D1 holds NaN or Inf values> keymatch([A [NaN; 0]], B)
%!error <D1 and D2 must have the same number of rows \(descriptor length\), not 2 and 3> keymatch(A, [B; B(1, :)])
%!error <D1 and D2 must be of the same class, not double and single> keymatch(A, single(B))
%!error <'Ratio' must be a number in \(0, 1\]> keymatch(A, B, 'Ratio', 0)
%!error <'Ratio' must be a number in \(0, 1\]> keymatch(A, B, 'Ratio', 1.2)
%!error <'Ratio' must be a number in \(0, 1\]> keymatch(A, B, 'Ratio', [0.5 0.6])
%!error <'Unique' must be true or false> keymatch(A, B, 'Unique', 2)
%!error <'MaxDistance' must be a non-negative number> keymatch(A, B, 'MaxDistance', -1)
%!error <'MaxDistance' must be a non-negative number> keymatch(A, B, 'MaxDistance', NaN)
%!error <unknown option 'Ration'> keymatch(A, B, 'Ration', 0.8)
%!error <'Name', value pairs> keymatch(A, B, 'Ratio')

%!test
%! % every thread count and class: keypair's matches and distances, Unique too
%! % (D2 sized past the kernels' blocks, values from a small range so that ties occur)
%! rand('seed', 1);
%! X0 = floor(4 * rand(24, 130)); Y0 = floor(4 * rand(24, 1100));
%! Y0(:, 1:10:130) = X0(:, 1:13);
%! for c = {'double', 'single', 'int8', 'uint8'}
%!   X = cast(X0, c{1}); Y = cast(Y0, c{1});
%!   [M0, d0] = keypair(X, Y, 1 / 0.8 ^ 2);
%!   back = keypair(Y, X, 0);
%!   nearest = zeros(1, columns(Y)); nearest(back(1, :)) = back(2, :);
%!   mutual = nearest(M0(2, :)) == M0(1, :);
%!   for t = [1 2 5 16]
%!     [M, d] = keymatch(X, Y, 'Threads', t);
%!     assert(isequal(M, M0) && isequal(d, sqrt(d0)));
%!     [M, d] = keymatch(X, Y, 'Threads', t, 'Unique', true);
%!     assert(isequal(M, M0(:, mutual)) && isequal(d, sqrt(d0(mutual))));
%!   end
%!   % each instruction set of the kernels, forced: the same result
%!   for isa = 1:3
%!     [M, d] = keymatch_core(X, Y, 0.8, 0, 3, 0, 64, 4, 0, isa);
%!     assert(isequal(M, M0) && isequal(d, d0));
%!   end
%! end

%!test
%! % a distance of 0 passes every Ratio, also where 1 / Ratio^2 is beyond single
%! % precision; a distance above 0 does not pass such a Ratio
%! for c = {'double', 'single', 'int8', 'uint8'}
%!   for r = [1e-19 1e-20 1e-300]
%!     assert(keymatch(cast([0; 0], c{1}), cast([0 5; 0 0], c{1}), 'Ratio', r), [1; 1]);
%!     assert(isempty(keymatch(cast([1; 0], c{1}), cast([0 5; 0 0], c{1}), 'Ratio', r)));
%!   end
%! end

%!test
%! % approximate: the same on every run and thread count, exact distances, and
%! % the exhaustive result when Checks reaches the size of D2
%! rand('seed', 2);
%! D2 = uint8(floor(256 * rand(64, 900)));
%! D1 = uint8(min(255, double(D2(:, 1:400)) + floor(9 * rand(64, 400))));
%! [M, d] = keymatch(D1, D2, 'Method', 'approximate', 'Checks', 16, 'Threads', 1);
%! for t = [2 7]
%!   [M2, d2] = keymatch(D1, D2, 'Method', 'approximate', 'Checks', 16, 'Threads', t);
%!   assert(isequal(M2, M) && isequal(d2, d));
%! end
%! assert(d, sqrt(sum((double(D1(:, M(1, :))) - double(D2(:, M(2, :)))) .^ 2, 1)));
%! assert(columns(M) > 300);
%! [Me, de] = keymatch(D1, D2, 'Unique', true);
%! [Ma, da] = keymatch(D1, D2, 'Unique', true, 'Method', 'approximate', 'Checks', 900);
%! assert(isequal(Ma, Me) && isequal(da, de));

%!test
%! % an index's own trees and seed serve 'Unique' too: the one-shot call's result
%! rand('seed', 1);
%! D2 = uint8(floor(256 * rand(128, 3000)));
%! D1 = uint8(min(255, double(D2(:, 1:1000)) + floor(33 * rand(128, 1000))));
%! X = keymatchindex(D2, 'Seed', 3, 'Trees', 5);
%! M = keymatch(D1, X, 'Checks', 16, 'Unique', true);
%! M1 = keymatch(D1, D2, 'Method', 'approximate', 'Checks', 16, 'Unique', true, 'Seed', 3, 'Trees', 5);
%! assert(isequal(M, M1));

%!test
%! % duplicate columns: leaves of at most 4 columns all the same (ties split by position)
%! rand('seed', 4);
%! D = [repmat(uint8(7), 16, 10000), uint8(floor(256 * rand(16, 78)))];
%! X = keymatchindex(D);
%! leaf = find(X.dim == -1);
%! assert(max(X.child(2 * leaf) - X.child(2 * leaf - 1)) <= 4);
%! assert(isequal(keymatch(D(:, end - 9:end), X, 'Checks', 10078), keymatch(D(:, end - 9:end), D)));

%!test
%! % integer descriptors longer than 33025: distances past 2^31 - 1 are kept, exactly
%! A = zeros(40000, 1, 'uint8');
%! B = 255 * ones(40000, 2, 'uint8');
%! B(:, 2) = 254;
%! for o = {{}, {'Method', 'approximate'}, {'Unique', true}}
%!   [M, d] = keymatch(A, B, 'Ratio', 1, o{1}{:});
%!   assert(M, [1; 2]);
%!   assert(d, 254 * sqrt(40000));
%! end
%! assert(keymatch(A, B(:, [1 1]), 'Ratio', 1), keypair(A, B(:, [1 1]), 1));
%! assert(keymatch(int8(A - 128), int8(B(:, [1 1]) - 128), 'Ratio', 1), [1; 1]);

%!test
%! % double descriptors near 1e20: 'Unique' tests the distances in double
%! rand('seed', 5);
%! D2 = 1e20 * rand(16, 40);
%! D1 = D2(:, 1:30) + 1e19 * rand(16, 30);
%! M = keymatch(D1, D2, 'Ratio', 1);
%! near = zeros(1, 40);
%! for j = 1:40
%!   [~, near(j)] = min(sum((D1 - D2(:, j)) .^ 2, 1));
%! end
%! want = M(:, near(M(2, :)) == M(1, :));
%! assert(columns(want) > 10);
%! assert(keymatch(D1, D2, 'Ratio', 1, 'Unique', true), want);
%! assert(keymatch(D1, D2, 'Ratio', 1, 'Unique', true, 'Method', 'approximate', 'Checks', 70), want);

%!test
%! % frames passed as descriptors get a warning with an identifier; descriptors do not
%! F1 = [10 20 31; 30 40 12; 2 3 1.6; 0.5 -1 3];
%! F2 = F1 + 1;
%! D = [0.5 0.1 0.7; 0.5 0.1 0.1; 0.5 0.7 0.1; 0.5 0.7 0.7];
%! warning('error', 'keysift:keymatch:framesAsDescriptors', 'local');
%! for c = {{F1, F2}, {[F1; F1(1:2, :)], F2([1:4 1 2], :)}, {D, F2}}
%!   try
%!     keymatch(c{1}{:});
%!     id = '';
%!   catch err
%!     id = err.identifier;
%!   end
%!   assert(id, 'keysift:keymatch:framesAsDescriptors');
%! end
%! keymatch(D, D);
%! keymatch(uint8(F1), uint8(F2));

%!error <'Threads' must be a positive integer of at most 1024> keymatch(A, B, 'Threads', 0)
%!error <'Threads' must be a positive integer of at most 1024> keymatch(A, B, 'Threads', 1.5)
%!error <'Threads' must be a positive integer of at most 1024> keymatch(A, B, 'Threads', 1025)
%!error <'Threads' must be a positive integer of at most 1024> keymatch(A, B, 'Threads', [1 2])
%!error <'Method' must be 'exhaustive' or 'approximate'> keymatch(A, B, 'Method', 'kdtree')
%!error <'Method' must be 'exhaustive' or 'approximate'> keymatch(A, B, 'Method', 1)
%!error <'Checks' must be a positive integer> keymatch(A, B, 'Checks', 0)
%!error <'Checks' must be a positive integer> keymatch(A, B, 'Checks', Inf)
%!error <'Trees' must be an integer from 1 to 64> keymatch(A, B, 'Trees', 65)
%!error <'Seed' must be an integer from 0 to 2\^53> keymatch(A, B, 'Seed', -1)
%!error <'Seed' must be an integer from 0 to 2\^53> keymatch(A, B, 'Seed', 'a')
%!error <D2 must be a real matrix> keymatch(A, struct('a', 1))
%!error <X must be an index made by keymatchindex> keymatch(A, struct('descriptors', B, 'trees', 1))
