function [J, correct] = keymatchimage(I1, I2, F1, F2, M, varargin)
%KEYMATCHIMAGE  Draw matches between two images side by side.
%   J = KEYMATCHIMAGE(I1, I2, F1, F2, M) returns an RGB uint8 image holding I1
%   on the left and I2 on the right (top-aligned, the rest black), with a line
%   from frame F1(:, M(1,k)) to frame F2(:, M(2,k)) for each column k of the
%   match matrix M (2 x K, 1-based, as KEYPAIR returns it). F1 and F2 hold x
%   (column) and y (row), 1-based, in their first two rows; further rows are
%   ignored. The images may be grey or RGB, of class uint8, uint16, single,
%   double (values in [0, 1]) or logical.
%
%   [J, CORRECT] = KEYMATCHIMAGE(..., 'Transform', H) also judges each match
%   against the known 3 x 3 homography H that maps a point of I1 to I2,
%   [x2; y2; 1] ~ H * [x1; y1; 1] in 1-based coordinates: a match is correct
%   when F1's point mapped by H lies within 'Tolerance' pixels of F2's point.
%   Correct lines are green, incorrect ones red; CORRECT is the 1 x K logical row
%   (all true without a transform).
%
%   Each match is drawn as a 2-pixel anti-aliased line with a dot at either
%   end, over a darker outline, so that lines stay visible on light and dark,
%   plain and busy photographs alike.
%
%   Options:
%     'Transform'  3 x 3 homography from I1 to I2 (default: none; lines are
%                  coloured along the hue circle so neighbours can be told apart)
%     'Tolerance'  pixels, for 'Transform' (default 3)
%     'MaxLines'   draw at most this many matches, evenly picked (default Inf);
%                  CORRECT still covers every match
%     'Inliers'    1 x K logical row, e.g. the inliers KEYVERIFY found: inliers
%                  green, outliers red (on top), whatever 'Transform' says;
%                  CORRECT is still judged by 'Transform'
%     'Color'      one RGB colour 0..255 for every line, overriding the others
%     'Legend'     true: a band below the images says, in the picture, how many
%                  matches there are and were drawn, how many are correct (with
%                  'Transform'), and what the colours mean, with a sample line of
%                  each and its count (default false: J is just the images and
%                  the lines, max(rows) x (columns of I1 + columns of I2) x 3)
%     'Title'      a line of text at the top of that band (implies 'Legend')
%
%   The drawing writes pixels into the array, so it works without a display;
%   save the result with IMWRITE.
%
%   KEYMATCHIMAGE(...) without an output argument shows the picture in the
%   current axes (a new figure when there is none), fitted to the image, with
%   the axes hidden and the number of matches (and of correct ones, with
%   'Transform') as the title.
%
%   Example:
%     I1 = imread(keysample('coffee.png'));
%     I2 = rot90(I1(51:350, 101:500, :));    % a second view: cut out and turned
%     [f1, d1] = keyextract(I1); [f2, d2] = keyextract(I2);
%     imwrite(keymatchimage(I1, I2, f1, f2, keypair(d1, d2)), 'matches.png');
%
%   See also KEYEXTRACT, KEYPAIR, KEYFRAMESIMAGE, KEYDEMO.

if nargin < 5
  error('keysift:keymatchimage:nargin', 'keymatchimage: I1, I2, F1, F2 and M are required');
end
A = rgb_canvas(I1, 'keymatchimage');
B = rgb_canvas(I2, 'keymatchimage');
check_frames(F1, 'F1');
check_frames(F2, 'F2');
if ~isnumeric(M) || ~isreal(M) || ndims(M) ~= 2 || ~(size(M, 1) == 2 || isempty(M))
  error('keysift:keymatchimage:badMatches', 'keymatchimage: M must be a 2 x K matrix of 1-based column indices');
end
M = double(reshape(M, 2, []));
if any(M(:) ~= fix(M(:))) || any(M(1, :) < 1 | M(1, :) > size(F1, 2)) ...
    || any(M(2, :) < 1 | M(2, :) > size(F2, 2))
  error('keysift:keymatchimage:badMatches', 'keymatchimage: M holds indices outside the columns of F1 and F2');
end

H = [];
tol = 3;
maxlines = Inf;
color = [];
inliers = [];
with_legend = false;
title_text = '';
if mod(numel(varargin), 2) ~= 0
  error('keysift:keymatchimage:badOptions', 'keymatchimage: options must come in ''Name'', value pairs');
end
for k = 1:2:numel(varargin)
  name = varargin{k};
  value = varargin{k + 1};
  if ~ischar(name)
    error('keysift:keymatchimage:badOptions', 'keymatchimage: option names must be strings');
  end
  switch lower(name)
    case 'transform'
      if ~isnumeric(value) || ~isreal(value) || ~isequal(size(value), [3 3]) || any(~isfinite(value(:)))
        error('keysift:keymatchimage:badTransform', ...
              'keymatchimage: ''Transform'' must be a finite real 3 x 3 homography');
      end
      H = double(value);
    case 'tolerance'
      if ~isnumeric(value) || ~isscalar(value) || ~isreal(value) || ~(value >= 0)
        error('keysift:keymatchimage:badTolerance', 'keymatchimage: ''Tolerance'' must be a non-negative number');
      end
      tol = double(value);
    case 'maxlines'
      if ~isnumeric(value) || ~isscalar(value) || ~isreal(value) || ~(value >= 0) ...
          || (isfinite(value) && value ~= fix(value))
        error('keysift:keymatchimage:badMaxLines', 'keymatchimage: ''MaxLines'' must be a non-negative integer or Inf');
      end
      maxlines = double(value);
    case 'inliers'
      if ~islogical(value) || numel(value) ~= size(M, 2) || (~isvector(value) && ~isempty(value))
        error('keysift:keymatchimage:badInliers', ...
              'keymatchimage: ''Inliers'' must be a logical vector with one element per match');
      end
      inliers = reshape(value, 1, []);
    case 'color'
      if ~isnumeric(value) || ~isreal(value) || numel(value) ~= 3 || any(value(:) < 0) || any(value(:) > 255)
        error('keysift:keymatchimage:badColor', 'keymatchimage: ''Color'' must be an RGB triple of values 0..255');
      end
      color = double(value(:).');
    case 'legend'
      if ~(islogical(value) || isnumeric(value)) || ~isscalar(value) || ~(value == 0 || value == 1)
        error('keysift:keymatchimage:badLegend', 'keymatchimage: ''Legend'' must be true or false');
      end
      with_legend = logical(value);
    case 'title'
      if ~ischar(value) || size(value, 1) > 1
        error('keysift:keymatchimage:badTitle', 'keymatchimage: ''Title'' must be a line of text');
      end
      title_text = value;
      with_legend = true;
    otherwise
      unknown_option('keymatchimage', name, {'Transform', 'Tolerance', 'MaxLines', 'Inliers', 'Color', 'Legend', 'Title'});
  end
end

% The canvas: I1 at the left, I2 at its right, both from the top row.
[h1, w1, ~] = size(A);
[h2, w2, ~] = size(B);
J = zeros(max(h1, h2), w1 + w2, 3, 'uint8');
J(1:h1, 1:w1, :) = A;
J(1:h2, w1 + 1:w1 + w2, :) = B;

K = size(M, 2);
x1 = double(F1(1, M(1, :))); y1 = double(F1(2, M(1, :)));
x2 = double(F2(1, M(2, :))); y2 = double(F2(2, M(2, :)));
correct = true(1, K);
if ~isempty(H) && K > 0
  p = H * [x1; y1; ones(1, K)];
  err = hypot(p(1, :) ./ p(3, :) - x2, p(2, :) ./ p(3, :) - y2);
  correct = err <= tol;       % NaN (a point mapped to infinity) is not correct
end

% green and red by the inliers when given, else by the transform
green = correct;
judged = ~isempty(H);
if ~isempty(inliers)
  green = inliers;
  judged = true;
end
[show, colors] = line_colors(K, green, judged, maxlines, color);
J = draw_match_lines(J, x1(show), y1(show), x2(show) + w1, y2(show), colors(show, :));
if with_legend
  J = legend_band(J, title_text, K, numel(show), correct, H, tol, inliers, color);
end
if nargout == 0
  caption = sprintf('%d matches', K);
  if ~isempty(H)
    caption = sprintf('%d matches, %d correct', K, nnz(correct));
  end
  if ~isempty(inliers)
    caption = sprintf('%s, %d inliers', caption, nnz(inliers));
  end
  show_picture(J, 'keymatchimage', caption);
  clear J correct;
end
end

% The lines to draw, at most MAXLINES of them, evenly picked, in drawing order,
% and the colour of every match.
function [show, colors] = line_colors(K, correct, judged, maxlines, color)
show = 1:K;
if K > maxlines
  show = unique(round(linspace(1, K, maxlines)));
end
if maxlines == 0
  show = [];
end
if ~isempty(color)
  colors = repmat(color, K, 1);
elseif judged
  colors = repmat(red_green(false), K, 1);
  colors(correct, :) = repmat(red_green(true), nnz(correct), 1);
  % the incorrect ones on top, so that they stay visible
  show = [show(correct(show)) show(~correct(show))];
else
  colors = round(255 * hue_colors(K));
end
end

% Green for a good match, red for a bad one (a light red, which stays apart from
% the reds and browns of photographs).
function c = red_green(good)
if good
  c = [0 255 0];
else
  c = [255 64 64];
end
end

% Lines from (X1, Y1) to (X2, Y2) in the colours COLORS (one row each), with a
% dot at each end: the dark outlines of all of them first, then the lines, then
% the dots.
function J = draw_match_lines(J, X1, Y1, X2, Y2, colors)
dark = [0 0 0];
ends = [X1(:) Y1(:); X2(:) Y2(:)];
J = draw_segments(J, X1, Y1, X2, Y2, dark, 4, 0.75);
J = draw_segments(J, ends(:, 1), ends(:, 2), ends(:, 1), ends(:, 2), dark, 8, 0.75);
J = draw_segments(J, X1, Y1, X2, Y2, colors, 2);
J = draw_segments(J, ends(:, 1), ends(:, 2), ends(:, 1), ends(:, 2), [colors; colors], 5);
end

% J with a band below it that holds the title CAPTION (when not empty), the
% counts, and a sample line of each colour with what it means.
function J = legend_band(J, caption, K, ndrawn, correct, H, tol, inliers, color)
s = 1 + (size(J, 2) >= 480);       % the font's pixel size
text = [220 220 220];
summary = plural(K, 'match', 'matches');
if ndrawn < K
  summary = sprintf('%s, %d drawn', summary, ndrawn);
end
if ~isempty(H)
  summary = sprintf('%s; %d correct (within %g px of the transformation)', summary, nnz(correct), tol);
end
items = {};
if ~isempty(color)
  items = {color, 'every match'};
elseif ~isempty(inliers)
  items = {red_green(true), plural(nnz(inliers), 'inlier', 'inliers'), ...
           red_green(false), plural(nnz(~inliers), 'outlier', 'outliers')};
elseif ~isempty(H)
  items = {red_green(true), sprintf('%d correct', nnz(correct)), ...
           red_green(false), sprintf('%d wrong', nnz(~correct))};
else
  summary = [summary '; the colours only tell the lines apart'];
end
% the title and the counts, wrapped at blanks to the band's width
fit = max(floor((size(J, 2) - 12 * s) / (6 * s)), 1);
lines = wrap_words(summary, fit);
if ~isempty(caption)
  lines = [wrap_words(caption, fit) lines];
end
if ~isempty(items)
  lines{end + 1} = '';
end
step = 11 * s;
band = zeros(numel(lines) * step + 6 * s, size(J, 2), 3, 'uint8') + 32;
for k = 1:numel(lines)
  band = draw_text(band, lines{k}, 1 + 6 * s, 1 + 4 * s + (k - 1) * step, s, text);
end
% the legend: a sample line of each colour, then its meaning
x = 1 + 8 * s;
top = 1 + 4 * s + (numel(lines) - 1) * step;
for k = 1:2:numel(items)
  band = draw_match_lines(band, x, top + 3 * s, x + 24 * s, top + 3 * s, items{k});
  x = x + 32 * s;
  band = draw_text(band, items{k + 1}, x, top, s, text);
  x = x + 6 * s * numel(items{k + 1}) + 16 * s;
end
J = [J; band];
end

% TEXT in lines of at most FIT characters, broken at blanks where it can be.
function lines = wrap_words(text, fit)
lines = {};
while numel(text) > fit
  cut = find(text(1:fit + 1) == ' ', 1, 'last');
  if isempty(cut) || cut == 1
    cut = fit + 1;
  end
  lines{end + 1} = strtrim(text(1:cut - 1)); %#ok<AGROW>
  text = strtrim(text(cut:end));
end
lines{end + 1} = text;
end

function t = plural(n, one, many)
if n == 1
  t = sprintf('%d %s', n, one);
else
  t = sprintf('%d %s', n, many);
end
end

function check_frames(F, name)
if ~isnumeric(F) || ~isreal(F) || ndims(F) ~= 2 || (size(F, 1) < 2 && ~isempty(F))
  error('keysift:keymatchimage:badFrames', ...
        'keymatchimage: %s must be a frame matrix with x and y in its first two rows', name);
end
end

% K saturated colours spread around the hue circle.
function C = hue_colors(K)
h = mod((0:K - 1)' * 0.618033988749895, 1) * 6;
shift = [0 4 2];
C = zeros(K, 3);
for c = 1:3
  C(:, c) = min(max(abs(mod(h + shift(c), 6) - 3) - 1, 0), 1);
end
end

%!shared I1, I2, F1, F2
%! I1 = zeros(20, 30);
%! I2 = ones(25, 10);
%! F1 = [5 20; 10 10];
%! F2 = [2 8; 10 20];

%!test
%! J = keymatchimage(I1, I2, F1, F2, [1; 1], 'Color', [255 0 255]);
%! assert(size(J), [25 40 3]);
%! assert(class(J), 'uint8');
%! assert(J(21:25, 1:30, :), zeros(5, 30, 3, 'uint8'));   % below I1: black
%! assert(J(16:25, 31:40, 2), 255 * ones(10, 10, 'uint8'));  % I2 intact away from the line
%! assert(squeeze(J(10, 5:32, 1))', 255 * ones(28, 1, 'uint8'));  % the line from (5,10) to (30+2,10)
%! assert(J(10, 5:32, 2), zeros(1, 28, 'uint8'));

%!test
%! % a line is 2 px wide, anti-aliased, over a dark outline, with a dot at
%! % either end: across a white line on grey, far from its ends
%! G = uint8(128 * ones(21, 40));
%! J = keymatchimage(G, G, [5; 11], [15; 11], [1; 1], 'Color', [255 255 255]);
%! assert(J(7:15, 25, 1)', uint8([128 128 80 144 255 144 80 128 128]));
%! assert(J(:, :, 1), J(:, :, 3));     % white on grey stays grey
%! % the dot at (5, 11): 5 px across, in the line's colour, where the line's
%! % round end alone would leave the outline
%! assert(J(9, 5, 1), uint8(255));
%! assert(J(9, 25, 1), uint8(80));
%! % a dark rim around the dot too
%! assert(J(11, 1, 1) < 128);

%!test
%! % a translation as ground truth: one match right, one wrong
%! H = [1 0 -3; 0 1 0; 0 0 1];
%! [J, ok] = keymatchimage(I1, I2, F1, F2, [1 2; 1 2], 'Transform', H);
%! assert(ok, [true false]);
%! assert(squeeze(J(10, 10, :))', uint8([0 255 0]));   % on the correct line
%! assert(squeeze(J(20, 38, :))', uint8([255 64 64]));   % end of the wrong line
%! [~, ok] = keymatchimage(I1, I2, F1, F2, [1 2; 1 2], 'Transform', H, 'Tolerance', 20);
%! assert(ok, [true true]);

%!test
%! % MaxLines thins the drawing, not the verdict; no matches, no lines
%! [J, ok] = keymatchimage(I1, I2, F1, F2, [1 2; 1 2], 'MaxLines', 0, 'Transform', eye(3));
%! assert(J(1:20, 1:30, :), zeros(20, 30, 3, 'uint8'));
%! assert(ok, [true false]);     % 3 px off is still within the tolerance
%! [J, ok] = keymatchimage(I1, I2, F1, F2, zeros(2, 0));
%! assert(J(1:20, 1:30, :), zeros(20, 30, 3, 'uint8'));
%! assert(size(ok), [1 0]);

%!test
%! % hue colours: two matches get two different colours
%! J = keymatchimage(I1, I2, F1, F2, [1 2; 1 1]);
%! assert(~isequal(squeeze(J(10, 6, :)), squeeze(J(10, 25, :))));

%!test
%! % without an output: the picture in the current axes, the array in its image
%! % object (where a figure can be made: invisible, so that no window opens)
%! if isempty(available_graphics_toolkits())
%!   return;
%! end
%! f = figure('visible', 'off');
%! unwind_protect
%!   H = [1 0 -3; 0 1 0; 0 0 1];
%!   keymatchimage(I1, I2, F1, F2, [1 2; 1 2], 'Transform', H);
%!   h = findobj(f, 'type', 'image');
%!   assert(numel(h), 1);
%!   assert(get(h, 'cdata'), keymatchimage(I1, I2, F1, F2, [1 2; 1 2], 'Transform', H));
%!   assert(get(get(gca(), 'title'), 'string'), '2 matches, 1 correct');
%! unwind_protect_cleanup
%!   close(f);
%! end_unwind_protect

%!test
%! % inliers colour the lines whatever the transform says; CORRECT still follows it
%! H = [1 0 -3; 0 1 0; 0 0 1];
%! [J, ok] = keymatchimage(I1, I2, F1, F2, [1 2; 1 2], 'Transform', H, 'Inliers', [false true]);
%! assert(ok, [true false]);
%! assert(squeeze(J(10, 10, :))', uint8([255 64 64]));   % the correct line, an outlier
%! assert(squeeze(J(20, 38, :))', uint8([0 255 0]));   % the wrong one, an inlier
%! J = keymatchimage(I1, I2, F1, F2, [1 2; 1 2], 'Inliers', [true; false]);
%! assert(squeeze(J(10, 10, :))', uint8([0 255 0]));
%! assert(squeeze(J(20, 38, :))', uint8([255 64 64]));
%! J = keymatchimage(I1, I2, F1, F2, zeros(2, 0), 'Inliers', false(1, 0));
%! assert(J(1:20, 1:30, :), zeros(20, 30, 3, 'uint8'));

%!test
%! % the legend: a band below the same drawing, one text line per row of 11
%! % pixels (the counts, wrapped to the width, the sample lines; a title above
%! % them), with samples of both colours and text, none cut off at the right
%! H = [1 0 -3; 0 1 0; 0 0 1];
%! A = zeros(20, 150); B = ones(25, 150);
%! args = {A, B, F1, F2, [1 2; 1 2], 'Transform', H, 'Inliers', [false true]};
%! J = keymatchimage(args{:});
%! L = keymatchimage(args{:}, 'Legend', true);
%! T = keymatchimage(args{:}, 'Title', 'two views');
%! assert(size(L), [25 + 3 * 11 + 6, 300, 3]);   % the counts take two lines here
%! assert(size(T), size(L) + [11 0 0]);
%! assert(L(1:25, :, :), J);
%! assert(T(1:25, :, :), J);
%! band = double(L(26:end, :, :));
%! colour = @(c) any(any(band(:, :, 1) == c(1) & band(:, :, 2) == c(2) & band(:, :, 3) == c(3)));
%! assert(colour([0 255 0]) && colour([255 64 64]) && colour([220 220 220]));
%! assert(all(all(band(1:3, :, 1) == 32)));           % the band's own grey above the text
%! assert(all(all(band(:, end - 5:end, 1) == 32)));   % and at its right
%! % the counts are in the picture: other counts, other pixels
%! L2 = keymatchimage(A, B, F1, F2, [1 2; 1 2], 'Transform', H, 'Inliers', [true true], 'Legend', true);
%! assert(size(L2), size(L));
%! assert(~isequal(L2(26:end, :, :), L(26:end, :, :)));
%! assert(keymatchimage(args{:}, 'Legend', false), J);

%!error <'Legend' must be true or false> keymatchimage(I1, I2, F1, F2, [1; 1], 'Legend', 2)
%!error <'Title' must be a line of text> keymatchimage(I1, I2, F1, F2, [1; 1], 'Title', 3)
%!error <'Inliers' must be a logical vector> keymatchimage(I1, I2, F1, F2, [1 2; 1 2], 'Inliers', [1 0])
%!error <'Inliers' must be a logical vector> keymatchimage(I1, I2, F1, F2, [1 2; 1 2], 'Inliers', true)
%!error <'Inliers' must be a logical vector> keymatchimage(I1, I2, F1, F2, [1 2; 1 2], 'Inliers', true(2))
%!error <I1, I2, F1, F2 and M are required> keymatchimage(1, 2, 3, 4)
%!error <M must be a 2 x K matrix> keymatchimage(I1, I2, F1, F2, [1 1 1])
%!error <M holds indices outside> keymatchimage(I1, I2, F1, F2, [3; 1])
%!error <M holds indices outside> keymatchimage(I1, I2, F1, F2, [1.5; 1])
%!error <F2 must be a frame matrix> keymatchimage(I1, I2, F1, [1 2], [1; 1])
%!error <'Transform' must be a finite real 3 x 3> keymatchimage(I1, I2, F1, F2, [1; 1], 'Transform', eye(2))
%!error <'Tolerance' must be a non-negative> keymatchimage(I1, I2, F1, F2, [1; 1], 'Tolerance', -1)
%!error <'MaxLines' must be a non-negative integer> keymatchimage(I1, I2, F1, F2, [1; 1], 'MaxLines', 1.5)
%!error <unknown option 'Transfrom'> keymatchimage(I1, I2, F1, F2, [1; 1], 'Transfrom', eye(3))
