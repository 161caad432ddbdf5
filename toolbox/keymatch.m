function [M, dist] = keymatch(D1, D2, varargin)
%KEYMATCH  Match two sets of descriptors: ratio test, mutual neighbours, distance limit.
%   M = KEYMATCH(D1, D2) matches the descriptors of D1 (ND x K1, one per
%   column) against those of D2 (ND x K2): column i of D1 is matched to its
%   nearest column j of D2 (Euclidean distance, exhaustive search with KEYPAIR)
%   when that nearest one is clearly nearer than the second-nearest. M is
%   2 x count, 1-based column indices (row 1 into D1, row 2 into D2), in
%   increasing order of the first row; every column of D1 appears at most once.
%   D1 and D2 are of one class: double, single, int8 or uint8, as KEYEXTRACT
%   returns them ('DescriptorClass').
%
%   [M, DIST] = KEYMATCH(...) also returns the 1 x count Euclidean distances of
%   the matches (not squared; KEYPAIR's second output is squared).
%
%   Options, as 'Name', value pairs (names in any letter case):
%     'Ratio'        distance-ratio test, a number in (0, 1] (default 0.8): a
%                    match is kept when d1 <= Ratio * d2, d1 and d2 the distances
%                    to the nearest and the second-nearest column of D2. KEYPAIR
%                    tests squared distances, THRESH * d1^2 <= d2^2, so this is
%                    KEYPAIR(D1, D2, THRESH) with THRESH = 1 / Ratio^2 (1.5625 for
%                    0.8; KEYPAIR's default THRESH of 1.5 is a Ratio of about
%                    0.816). The test is made as KEYPAIR makes it, in single
%                    precision. Ratio = 1 keeps every nearest neighbour.
%     'Unique'       true: keep only mutual nearest neighbours, i.e. a match
%                    (i, j) also needs column i to be the nearest column of D1
%                    to column j of D2 (no ratio test in that direction), so that
%                    no column of D2 is matched twice. Combines with 'Ratio' (use
%                    'Ratio', 1 for the plain mutual test). Default false.
%     'MaxDistance'  drop matches whose distance exceeds this (default Inf),
%                    in the units of the descriptors: about 0 ... 1.4 for
%                    unit-length ones, 512 times that for uint8 ones.
%
%   Ties: among columns of D2 at the same smallest distance the first one
%   wins, and a tie fails every ratio test below 1 unless the distance is 0.
%
%   Example:
%     I1 = imread(keysample('coffee.png'));
%     I2 = rot90(I1(51:350, 101:500, :));    % a second view: cut out and turned
%     [f1, d1] = keyextract(I1); [f2, d2] = keyextract(I2);
%     [M, dist] = keymatch(d1, d2, 'Ratio', 0.8, 'Unique', true);
%     imwrite(keymatchimage(I1, I2, f1, f2, M, 'MaxLines', 100), 'matches.png');
%
%   See also KEYPAIR, KEYEXTRACT, KEYMATCHIMAGE, KEYWRITEMATCHES.

if nargin < 2
  error('keymatch: D1 and D2 are required');
end
require_modules('keymatch', 'keypair');
check_descriptors(D1, 'D1');
check_descriptors(D2, 'D2');
ratio = 0.8;
mutual = false;
maxdist = Inf;
if mod(numel(varargin), 2) ~= 0
  error('keymatch: options must come in ''Name'', value pairs');
end
for k = 1:2:numel(varargin)
  name = varargin{k};
  value = varargin{k + 1};
  if ~ischar(name) || size(name, 1) ~= 1
    error('keymatch: option names must be strings');
  end
  switch lower(name)
    case 'ratio'
      if ~is_real_scalar(value) || ~(value > 0 && value <= 1)
        error('keymatch: ''Ratio'' must be a number in (0, 1]');
      end
      ratio = double(value);
    case 'unique'
      if ~(islogical(value) || is_real_scalar(value)) || ~isscalar(value) || issparse(value) ...
          || ~(value == 0 || value == 1)
        error('keymatch: ''Unique'' must be true or false');
      end
      mutual = logical(value);
    case 'maxdistance'
      if ~is_real_scalar(value) || ~(value >= 0)
        error('keymatch: ''MaxDistance'' must be a non-negative number or Inf');
      end
      maxdist = double(value);
    otherwise
      error('keymatch: unknown option ''%s''', name);
  end
end

% Without columns on either side there is nothing to match, whatever the rows.
if size(D1, 2) == 0 || size(D2, 2) == 0
  M = zeros(2, 0);
  dist = zeros(1, 0);
  return;
end
if size(D1, 1) ~= size(D2, 1)
  error('keymatch: D1 and D2 must have the same number of rows (descriptor length), not %d and %d', ...
        size(D1, 1), size(D2, 1));
end
if ~strcmp(class(D1), class(D2))
  error('keymatch: D1 and D2 must be of the same class, not %s and %s', class(D1), class(D2));
end

[M, d2] = keypair(D1, D2, 1 / ratio ^ 2);
keep = true(1, size(M, 2));
if mutual
  % The nearest column of D1 to each column of D2: THRESH 0 accepts every one.
  back = keypair(D2, D1, 0);
  nearest = zeros(1, size(D2, 2));
  nearest(back(1, :)) = back(2, :);
  keep = nearest(M(2, :)) == M(1, :);
end
dist = sqrt(d2);
keep = keep & dist <= maxdist;
M = M(:, keep);
dist = dist(keep);
end

function check_descriptors(D, name)
ok = (isa(D, 'double') || isa(D, 'single') || isa(D, 'int8') || isa(D, 'uint8')) ...
     && isreal(D) && ~issparse(D) && ndims(D) == 2;
if ~ok
  error('keymatch: %s must be a real matrix of class double, single, int8 or uint8, one descriptor per column', name);
end
if isfloat(D) && ~all(isfinite(D(:)))
  error('keymatch: %s holds NaN or Inf values', name);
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
%! I = imread(file_in_loadpath('coffee.png'));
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
