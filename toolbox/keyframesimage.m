function J = keyframesimage(I, F, varargin)
%KEYFRAMESIMAGE  Draw keypoint frames on an image.
%   J = KEYFRAMESIMAGE(I, F) returns the image I (grey or RGB, of class uint8,
%   uint16, single, double or logical) as an M x N x 3 uint8 RGB image with each
%   frame of F drawn on it: a circle of radius 'Scale' * sigma around (x, y) and,
%   for frames with an orientation, a stroke from the centre to the circle along
%   theta. F holds one frame per column in the format of KEYEXTRACT: x and y
%   1-based (x the column, y the row), sigma in pixels, theta in radians from +x
%   toward +y. F may have 2 rows (points: a small circle of radius 3 each),
%   3 rows (no orientation) or 4.
%
%   The drawing writes pixels into the array, so it works without a display;
%   save the result with IMWRITE.
%
%   KEYFRAMESIMAGE(I, F, ...) without an output argument shows the picture in
%   the current axes (a new figure when there is none), fitted to the image,
%   with the axes hidden and the number of frames as the title.
%
%   Options:
%     'Scale'  circle radius per unit of sigma (default 3)
%     'Color'  RGB colour, 1 x 3, values 0..255 (default [255 255 0], yellow)
%
%   Example:
%     I = imread(keysample('coffee.png'));
%     F = keyextract(I, 'MaxFeatures', 200);
%     imwrite(keyframesimage(I, F), 'frames.png');
%
%   See also KEYEXTRACT, KEYMATCHIMAGE.

if nargin < 2
  error('keysift:keyframesimage:nargin', 'keyframesimage: an image and a frame matrix are required');
end
J = rgb_canvas(I, 'keyframesimage');
if ~isnumeric(F) || ~isreal(F) || ndims(F) ~= 2 || ~(any(size(F, 1) == [2 3 4]) || isempty(F))
  error('keysift:keyframesimage:badFrames', 'keyframesimage: F must be a 2 x K, 3 x K or 4 x K real matrix of frames');
end
scale = 3;
color = [255 255 0];
if mod(numel(varargin), 2) ~= 0
  error('keysift:keyframesimage:badOptions', 'keyframesimage: options must come in ''Name'', value pairs');
end
for k = 1:2:numel(varargin)
  name = varargin{k};
  value = varargin{k + 1};
  if ~ischar(name)
    error('keysift:keyframesimage:badOptions', 'keyframesimage: option names must be strings');
  end
  switch lower(name)
    case 'scale'
      if ~isnumeric(value) || ~isscalar(value) || ~isreal(value) || ~(value > 0) || ~isfinite(value)
        error('keysift:keyframesimage:badScale', 'keyframesimage: ''Scale'' must be a positive number');
      end
      scale = double(value);
    case 'color'
      color = check_color(value, 'Color');
    otherwise
      unknown_option('keyframesimage', name, {'Scale', 'Color'});
  end
end
if ~isempty(F)
  J = draw_frames(J, double(F), scale, color);
end
if nargout == 0
  caption = sprintf('%d frames', size(F, 2));
  if size(F, 2) == 1
    caption = '1 frame';
  end
  show_picture(J, 'keyframesimage', caption);
  clear J;
end
end

function J = draw_frames(J, F, scale, color)
K = size(F, 2);
x = F(1, :); y = F(2, :);
if size(F, 1) >= 3
  r = scale * F(3, :);
else
  r = 3 * ones(1, K);
end
r(~isfinite(r)) = 0;

% Circles: polygons with sides of at most half a pixel.
nside = max(8, ceil(4 * pi * min(r, 5000)));
seg = repelem(1:K, nside);
first = cumsum([1 nside(1:end - 1)]);
j = (1:numel(seg)) - first(seg);
a0 = 2 * pi * j ./ nside(seg);
a1 = 2 * pi * (j + 1) ./ nside(seg);
X1 = x(seg) + r(seg) .* cos(a0); Y1 = y(seg) + r(seg) .* sin(a0);
X2 = x(seg) + r(seg) .* cos(a1); Y2 = y(seg) + r(seg) .* sin(a1);
if size(F, 1) == 4
  % The stroke along theta (y grows downward, as theta does toward +y).
  X1 = [X1 x]; Y1 = [Y1 y];
  X2 = [X2 x + r .* cos(F(4, :))]; Y2 = [Y2 y + r .* sin(F(4, :))];
end
J = draw_segments(J, X1, Y1, X2, Y2, color);
end

function c = check_color(value, name)
if ~isnumeric(value) || ~isreal(value) || numel(value) ~= 3 || any(value(:) < 0) || any(value(:) > 255)
  error('keysift:keyframesimage:badColor', 'keyframesimage: ''%s'' must be an RGB triple of values 0..255', name);
end
c = double(value(:).');
end

%!test
%! % a frame of sigma 4 at (20, 10): its circle of radius 12 and its stroke
%! J = keyframesimage(zeros(30, 40), [20; 10; 4; 0]);
%! assert(size(J), [30 40 3]);
%! assert(class(J), 'uint8');
%! assert(squeeze(J(10, 32, :))', uint8([255 255 0]));     % circle at angle 0
%! assert(squeeze(J(22, 20, :))', uint8([255 255 0]));     % circle at angle pi/2
%! assert(squeeze(J(10, 26, :))', uint8([255 255 0]));     % stroke along +x
%! assert(all(J(10, 14:19, 1) == 0));                      % no stroke toward -x
%! assert(squeeze(J(10, 20, :))', uint8([255 255 0]));     % stroke starts at the centre
%! assert(all(all(J(:, 1:5, 1) == 0)));                   % nothing far away

%!test
%! % theta = pi/2 points toward growing rows
%! J = keyframesimage(zeros(30, 40), [20; 10; 2; pi / 2], 'Color', [0 0 255], 'Scale', 4);
%! assert(squeeze(J(15, 20, :))', uint8([0 0 255]));
%! assert(all(J(4:9, 20, 3) == 0));         % no stroke upward (the circle's top is row 2)

%!test
%! % grey, RGB and logical inputs keep their pixels; frames outside are clipped
%! I = uint8(reshape(0:99, 10, 10));
%! J = keyframesimage(I, zeros(4, 0));
%! assert(J, repmat(I, [1 1 3]));
%! J = keyframesimage(cat(3, I, I, I), [100; 100; 5; 1]);
%! assert(J, repmat(I, [1 1 3]));
%! J = keyframesimage(true(5, 5), [3; 3]);
%! assert(size(J), [5 5 3]);
%! J = keyframesimage(0.5 * ones(8, 8), [4; 4; 0.5]);
%! assert(J(1, 1, 1), uint8(128));
%! assert(J(4, 4, 1), uint8(128));                       % no stroke without theta
%! assert(nnz(J(:, :, 3) == 0), nnz(J(:, :, 1) == 255));  % the circle is yellow

%!test
%! % without an output: the picture in the current axes, the array in its image
%! % object (where a figure can be made: invisible, so that no window opens)
%! if isempty(available_graphics_toolkits())
%!   return;
%! end
%! f = figure('visible', 'off');
%! unwind_protect
%!   keyframesimage(zeros(30, 40), [20; 10; 4; 0]);
%!   h = findobj(f, 'type', 'image');
%!   assert(numel(h), 1);
%!   assert(get(h, 'cdata'), keyframesimage(zeros(30, 40), [20; 10; 4; 0]));
%!   assert(get(get(gca(), 'title'), 'string'), '1 frame');
%!   assert(get(gca(), 'visible'), 'off');
%! unwind_protect_cleanup
%!   close(f);
%! end_unwind_protect

%!error <an image and a frame matrix> keyframesimage(zeros(3))
%!error <F must be a 2 x K, 3 x K or 4 x K> keyframesimage(zeros(3), ones(5, 2))
%!error <images must be grey> keyframesimage(zeros(3, 3, 2), [1; 1])
%!error <of class uint8, uint16> keyframesimage(int8(zeros(3)), [1; 1])
%!error <unknown option 'Colour'> keyframesimage(zeros(3), [1; 1], 'Colour', [1 2 3])
%!error <'Scale' must be a positive number> keyframesimage(zeros(3), [1; 1], 'Scale', 0)
%!error <'Color' must be an RGB triple> keyframesimage(zeros(3), [1; 1], 'Color', [1 2])
%!error <'Name', value pairs> keyframesimage(zeros(3), [1; 1], 'Scale')
